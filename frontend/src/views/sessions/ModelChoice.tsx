// The model a session resumes with (any tool), and for Codex its reasoning effort: kept on the
// session's record, given to the tool when the session is resumed in a terminal.
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { SelectField } from '../../kit/fields';
import { toolRows } from '../tools/store';
import type { SessionRow } from './model';
import { appSessions, setEffort, setModel } from './store';

const EFFORTS = ['minimal', 'low', 'medium', 'high'];

export function ModelChoice({ r }: { r: SessionRow }) {
  const record = appSessions.value.find((s) => s.id === r.appId);
  const model = record?.model ?? '';
  const effort = record?.effort ?? '';
  const known = toolRows.value.find((x) => x.id === r.providerId)?.models ?? [];
  // A model set elsewhere (an agent's start over MCP) stays choosable though the tool does not list it.
  const models = known.some((m) => m.id === model) || !model ? known : [...known, { id: model, name: model }];
  return (
    <div class="session-model" role="group" aria-label={t('sessions.modelGroup')}>
      <SelectField
        label={t('sessions.model')}
        value={model}
        options={[{ value: '', label: t('spawn.defaultModel') }, ...models.map((m) => ({ value: m.id, label: m.name || m.id }))]}
        onChange={(v) => setModel(r, v).catch((e) => report(e))}
      />
      {r.providerId === 'codex' && (
        <SelectField
          label={t('sessions.effort')}
          value={effort}
          options={[{ value: '', label: t('sessions.defaultEffort') }, ...EFFORTS.map((e) => ({ value: e, label: e }))]}
          onChange={(v) => setEffort(r, v).catch((e) => report(e))}
        />
      )}
    </div>
  );
}
