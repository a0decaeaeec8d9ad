// A tool's API settings as a form beside its raw files: read through the core's reader of the
// known keys and written through its writer, which keeps every other key of the file. A value no
// tool could use is refused here; a refusal of the core stays under the form in the user's language.
import { useEffect, useState } from 'preact/hooks';

import { errorText, toast } from '../../app/toasts';
import { isRemote } from '../../app/workspace';
import { t, type MessageKey } from '../../i18n';
import { TextField } from '../../kit/fields';
import { ErrorState, Loading } from '../../kit/States';
import { settingProblem } from './settings-check';
import type { AgentTool, ApiSetting, ApiSettings } from './tools';

const LABELS: Record<ApiSetting, MessageKey> = { provider: 'agents.provider', baseUrl: 'agents.baseUrl', model: 'agents.model' };

type Values = Record<ApiSetting, string>;

export function ApiSettingsForm({ tool, revision, onSaved }: { tool: AgentTool; revision: number; onSaved: () => void }) {
  const api = tool.settings!;
  const [stored, setStored] = useState<ApiSettings | null>(null);
  const [values, setValues] = useState<Values>({ provider: '', baseUrl: '', model: '' });
  const [key, setKey] = useState('');
  const [loadError, setLoadError] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const load = () => {
    setLoadError(null);
    api.read().then(
      (s) => {
        setStored(s);
        setValues({ provider: s.provider, baseUrl: s.baseUrl, model: s.model });
        setKey('');
        setRefusal(null);
      },
      (e) => setLoadError(errorText(e)),
    );
  };
  useEffect(load, [tool.id, revision]);
  const label = t('agents.settings.of', { name: tool.name });
  if (isRemote()) return <p class="muted">{t('agents.settings.localOnly')}</p>;
  if (loadError) return <ErrorState text={loadError} retry={load} />;
  if (!stored) return <Loading />;
  const problems = api.fields.map((f) => settingProblem(f, values[f]));
  const changed = key !== '' || api.fields.some((f) => values[f] !== stored[f]);
  const save = async () => {
    try {
      await api.write({ provider: values.provider.trim(), baseUrl: values.baseUrl.trim(), model: values.model.trim(), apiKey: key });
      toast(t('agents.settings.saved', { name: tool.name }));
      onSaved();
    } catch (e) {
      setRefusal(errorText(e));
    }
  };
  return (
    <section class="api-settings" aria-label={label}>
      <h4>{t('agents.settings')}</h4>
      <form onSubmit={(e) => (e.preventDefault(), void save())}>
        {api.fields.map((f, i) => (
          <TextField key={f} label={t(LABELS[f])} value={values[f]} mono error={problems[i] && t(problems[i]!)} onInput={(v) => setValues({ ...values, [f]: v })} />
        ))}
        <label class="field">
          <span class="label">{t('agents.apiKey')}</span>
          <input type="password" autocomplete="off" value={key} placeholder={stored.hasKey ? t('agents.keyKept') : ''} onInput={(e) => setKey(e.currentTarget.value)} />
          {api.keyHint && <span class="field-hint">{t(api.keyHint)}</span>}
        </label>
        {refusal && (
          <p class="field-error" role="alert" aria-label={t('agents.settings.refusal')}>
            {refusal}
          </p>
        )}
        <div class="section-actions">
          <button type="submit" class="primary" disabled={!changed || problems.some(Boolean)}>
            {t('agents.settings.save')}
          </button>
        </div>
      </form>
    </section>
  );
}
