// Settings → Integrations: one row per MCP client with its entry's state and the repair hints the
// core words, connect and disconnect (Claude Code with its scope, project and transport), the
// stdio bridge the entries start, and the endpoint tunnelled to the remote workspace.
import { useEffect, useState } from 'preact/hooks';

import { report, toast } from '../../app/toasts';
import { isRemote, workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { SelectField, TextField } from '../../kit/fields';
import { Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import {
  busy,
  CLIENT_LABELS,
  connect,
  disconnect,
  ensureRemote,
  lastResult,
  loadSidecar,
  loadStatus,
  remote,
  revokeRemote,
  sidecar,
  status,
  type ClaudeOptions,
  type ClientCheck,
} from './store';

const TOKEN_STATE = { ok: 'integrations.token.ok', missing: 'integrations.token.missing', invalid: 'integrations.token.invalid', unknown: 'integrations.token.unknown' } as const;

function ClaudeChoices(p: { value: ClaudeOptions; onChange: (v: ClaudeOptions) => void }) {
  const v = p.value;
  return (
    <div class="field-row" role="group" aria-label={t('integrations.claudeOptions')}>
      <SelectField
        label={t('integrations.scope')}
        value={v.scope}
        options={[
          { value: 'user', label: t('integrations.scope.user') },
          { value: 'project', label: t('integrations.scope.project') },
        ]}
        onChange={(scope) => p.onChange({ ...v, scope })}
      />
      {v.scope === 'project' && (
        <TextField label={t('integrations.projectPath')} value={v.projectPath} mono onInput={(projectPath) => p.onChange({ ...v, projectPath })} />
      )}
      <SelectField
        label={t('integrations.transport')}
        value={v.transport}
        options={[
          { value: 'stdio', label: t('integrations.transport.stdioRecommended') },
          { value: 'http', label: 'HTTP' },
        ]}
        onChange={(transport) => p.onChange({ ...v, transport })}
      />
      {v.transport === 'http' && (
        <p class="hint warn" role="note" aria-label={t('integrations.transport')}>
          {t('integrations.httpExposure')}
        </p>
      )}
    </div>
  );
}

function Clients() {
  const [claude, setClaude] = useState<ClaudeOptions>({ scope: 'user', projectPath: '', transport: 'stdio' });
  const list = status.value;
  if (!list) return <Loading />;
  const act = (row: ClientCheck, on: boolean) =>
    (on ? connect(row.kind, claude) : disconnect(row.kind, claude)).then(
      () => toast(t(on ? 'integrations.connected' : 'integrations.disconnected', { name: CLIENT_LABELS[row.kind] })),
      (e) => report(e, CLIENT_LABELS[row.kind]),
    );
  return (
    <section aria-label={t('integrations.clients')}>
      <h3>{t('integrations.clients')}</h3>
      <ClaudeChoices value={claude} onChange={setClaude} />
      <Table
        label={t('integrations.clients')}
        rows={list.checks}
        rowKey={(r) => r.kind}
        columns={[
          { title: t('integrations.client'), cell: (r) => CLIENT_LABELS[r.kind] },
          {
            title: t('integrations.state'),
            cell: (r) => (
              <span class={r.connected ? (r.problems.length ? 'warn' : 'ok') : ''} aria-label={t('integrations.stateOf', { name: CLIENT_LABELS[r.kind] })}>
                {r.connected ? t('integrations.entryPresent') : t('integrations.entryAbsent')}
              </span>
            ),
          },
          { title: t('integrations.transport'), cell: (r) => r.transport ?? '' },
          { title: t('integrations.token'), cell: (r) => (r.connected ? t(TOKEN_STATE[r.tokenState]) : '') },
          {
            title: t('integrations.problems'),
            cell: (r) =>
              r.problems.length ? (
                <ul class="problems" aria-label={t('integrations.problemsOf', { name: CLIENT_LABELS[r.kind] })}>
                  {r.problems.map((p) => (
                    <li key={p}>{p}</li>
                  ))}
                </ul>
              ) : null,
          },
          {
            title: '',
            cell: (r) => (
              <span class="actions">
                <button disabled={busy.value !== null} aria-label={t('integrations.connectOf', { name: CLIENT_LABELS[r.kind] })} onClick={() => void act(r, true)}>
                  {r.connected ? t('integrations.reconnect') : t('integrations.connect')}
                </button>
                {r.connected && (
                  <button class="danger" disabled={busy.value !== null} aria-label={t('integrations.disconnectOf', { name: CLIENT_LABELS[r.kind] })} onClick={() => void act(r, false)}>
                    {t('integrations.disconnect')}
                  </button>
                )}
              </span>
            ),
          },
        ]}
      />
      {lastResult.value && (
        <p class="hint" role="status" aria-label={t('integrations.lastFile')}>
          {t('integrations.lastFileOf', { name: CLIENT_LABELS[lastResult.value.kind], path: lastResult.value.text })}
        </p>
      )}
    </section>
  );
}

function Sidecar() {
  const info = sidecar.value;
  if (!info) return null;
  return (
    <section aria-label={t('integrations.sidecar')}>
      <h3>{t('integrations.sidecar')}</h3>
      <dl class="summary">
        <dt>{t('integrations.sidecarPath')}</dt>
        <dd class={info.exists ? 'mono' : 'mono warn'}>{info.path || t('integrations.sidecarMissing')}</dd>
        <dt>{t('integrations.entryName')}</dt>
        <dd class="mono">{info.entryName}</dd>
      </dl>
    </section>
  );
}

function Remote() {
  const id = workspace.value;
  if (!isRemote(id)) return null;
  const setup = remote.value;
  return (
    <section aria-label={t('integrations.remote')}>
      <h3>{t('integrations.remote')}</h3>
      <p class="hint">{t('integrations.remoteHint', { id })}</p>
      <button disabled={busy.value !== null} onClick={() => ensureRemote(id).then(() => toast(t('integrations.remoteReady')), (e) => report(e))}>
        {t('integrations.ensureRemote')}
      </button>
      <button class="danger" disabled={busy.value !== null} onClick={() => revokeRemote(id).then(() => toast(t('integrations.remoteRevoked')), (e) => report(e))}>
        {t('integrations.revokeRemote')}
      </button>
      {setup && (
        <dl class="summary" aria-label={t('integrations.remoteSetup')}>
          <dt>{t('integrations.remoteUrl')}</dt>
          <dd class="mono">{setup.url}</dd>
          <dt>{t('integrations.tokenName')}</dt>
          <dd>{setup.tokenName}</dd>
        </dl>
      )}
    </section>
  );
}

export function IntegrationsPage() {
  useEffect(() => {
    loadStatus().catch(report);
    loadSidecar().catch(report);
  }, []);
  return (
    <>
      <Clients />
      <Sidecar />
      <Remote />
      <button onClick={() => loadStatus().catch(report)}>{t('integrations.refresh')}</button>
    </>
  );
}
