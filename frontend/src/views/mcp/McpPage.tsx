// Settings → MCP: where the local endpoint listens, who can reach it with which token, how
// healthy it is, and the named tokens other clients use to call it. A new token is shown once,
// with a copy button.
import { useEffect, useState } from 'preact/hooks';

import { confirm } from '../../app/dialogs';
import { errorText, report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { coreText } from '../../ipc/core-texts';
import { CheckField, TextField } from '../../kit/fields';
import { Empty, Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import { loadSettings, setSetting, settings } from '../settings/store';
import { check, checking, created, createToken, deleteToken, endpoint, exposure, followHealth, loadEndpoint, loadTokens, runCheck, tokens, type McpTokenInfo } from './store';

const REFRESH_MS = 5000;

function Health() {
  const info = endpoint.value;
  if (!info) return <Loading />;
  const health = !info.serving ? t('mcp.stopped') : info.probeFailures > 0 ? t('mcp.unreachable', { n: info.probeFailures }) : t('mcp.serving');
  return (
    <section aria-label={t('mcp.endpoint')}>
      <h3>{t('mcp.endpoint')}</h3>
      <dl class="summary">
        <dt>{t('mcp.health')}</dt>
        <dd class={info.serving && info.probeFailures === 0 ? 'ok' : 'warn'}>
          <span role="status" aria-label={t('mcp.health')}>
            {health}
          </span>
        </dd>
        {info.lastProbeError && (
          <>
            <dt>{t('mcp.lastProbeError')}</dt>
            <dd>{info.lastProbeError}</dd>
          </>
        )}
        <dt>{t('mcp.rpcUrl')}</dt>
        <dd class="mono" aria-label={t('mcp.rpcUrl')}>{info.rpcUrl ?? t('mcp.notPublished')}</dd>
        <dt>{t('mcp.mcpUrl')}</dt>
        <dd class="mono">{info.mcpUrl ?? t('mcp.notPublished')}</dd>
        <dt>{t('mcp.instance')}</dt>
        <dd>{info.instanceId === null ? t('mcp.defaultInstance') : `#${info.instanceId}`}</dd>
        <dt>{t('mcp.endpointFile')}</dt>
        <dd class="mono">{info.endpointPath}</dd>
        {info.probeOkAgeSecs !== null && (
          <>
            <dt>{t('mcp.lastProbeOk')}</dt>
            <dd>{t('mcp.secondsAgo', { n: info.probeOkAgeSecs })}</dd>
          </>
        )}
        {info.restarts > 0 && (
          <>
            <dt>{t('mcp.restarts')}</dt>
            <dd>{info.lastError ? `${info.restarts} · ${info.lastError}` : String(info.restarts)}</dd>
          </>
        )}
      </dl>
      <button onClick={() => loadEndpoint().catch(report)}>{t('mcp.refresh')}</button>
    </section>
  );
}

const VERDICT = { ok: 'mcp.verdict.ok', degraded: 'mcp.verdict.degraded', down: 'mcp.verdict.down' } as const;

function SelfCheck() {
  const result = check.value;
  return (
    <section aria-label={t('mcp.check')}>
      <h3>{t('mcp.check')}</h3>
      <button disabled={checking.value} onClick={() => runCheck().catch(report)}>
        {checking.value ? t('mcp.checking') : t('mcp.runCheck')}
      </button>
      {result && (
        <>
          <p class={result.verdict === 'ok' ? 'ok' : 'warn'} role="status" aria-label={t('mcp.verdict')}>
            {t(VERDICT[result.verdict])} · {t('mcp.totalMs', { n: result.totalMs })} ·{' '}
            {t('mcp.sessionsOnline', { n: result.httpSessionsOnline })}
          </p>
          <Table
            label={t('mcp.checkItems')}
            rows={result.items}
            rowKey={(r) => r.id}
            columns={[
              { title: t('mcp.item'), cell: (r) => coreText(r.label) },
              { title: t('mcp.result'), cell: (r) => <span class={r.ok ? 'ok' : 'warn'}>{r.ok ? t('mcp.itemOk') : t('mcp.itemFailed')}</span> },
              { title: t('mcp.detail'), cell: (r) => coreText(r.detail) },
              { title: t('mcp.latency'), cell: (r) => (r.latencyMs === null ? '' : t('mcp.ms', { n: r.latencyMs })) },
            ]}
          />
          <h4>{t('mcp.recentSources')}</h4>
          {result.recentSources.length === 0 ? (
            <Empty>{t('mcp.noRecentSources')}</Empty>
          ) : (
            <Table
              label={t('mcp.recentSources')}
              rows={result.recentSources}
              rowKey={(r) => r.source}
              columns={[
                { title: t('mcp.source'), cell: (r) => r.source },
                { title: t('mcp.lastCall'), cell: (r) => r.lastTs },
                { title: t('mcp.calls24h'), cell: (r) => String(r.count24h) },
              ]}
            />
          )}
          {result.orphanEndpointFilesDeleted.length > 0 && (
            <>
              <h4>{t('mcp.deletedFiles')}</h4>
              <ul aria-label={t('mcp.deletedFiles')}>
                {result.orphanEndpointFilesDeleted.map((path) => (
                  <li class="mono" key={path}>
                    {path}
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </section>
  );
}

function NewToken() {
  const token = created.value;
  if (!token) return null;
  const copy = () =>
    navigator.clipboard.writeText(token.token).then(
      () => toast(t('mcp.copied')),
      (e) => report(e, t('mcp.copy')),
    );
  return (
    <div class="new-token" role="group" aria-label={t('mcp.newToken')}>
      <p>{t('mcp.shownOnce', { name: token.name })}</p>
      <code class="mono" aria-label={t('mcp.tokenText')}>{token.token}</code>
      <button onClick={() => void copy()}>{t('mcp.copy')}</button>
      <button onClick={() => (created.value = null)}>{t('mcp.done')}</button>
    </div>
  );
}

function CreateToken() {
  const [name, setName] = useState('');
  const [scope, setScope] = useState('');
  const [error, setError] = useState<string | null>(null);
  const submit = () =>
    createToken(name, scope).then(
      () => {
        setName('');
        setScope('');
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  return (
    <div class="field-row mcp-create">
      <TextField label={t('mcp.tokenName')} value={name} onInput={setName} error={error} onEnter={() => void submit()} />
      <TextField label={t('mcp.scope')} value={scope} onInput={setScope} mono placeholder={t('mcp.scopeAll')} hint={t('mcp.scopeHint')} />
      <button onClick={() => void submit()}>{t('mcp.create')}</button>
    </div>
  );
}

function Tokens() {
  const list = tokens.value;
  const remove = async (row: McpTokenInfo) => {
    if (!(await confirm(t('mcp.deleteQuestion', { name: row.name }), t('mcp.deleteBody'), { danger: true, okLabel: t('common.delete') }))) return;
    await deleteToken(row.id);
  };
  return (
    <section aria-label={t('mcp.tokens')}>
      <h3>{t('mcp.tokens')}</h3>
      <p class="hint">{t('mcp.tokensHint')}</p>
      <CreateToken />
      <NewToken />
      {list === null ? (
        <Loading />
      ) : list.length === 0 ? (
        <Empty>{t('mcp.noTokens')}</Empty>
      ) : (
        <Table
          label={t('mcp.tokens')}
          rows={list}
          rowKey={(r) => r.id}
          columns={[
            { title: t('mcp.tokenName'), cell: (r) => r.name },
            { title: t('mcp.scope'), cell: (r) => (r.scopeWorkspaceIds ? r.scopeWorkspaceIds.join(', ') : t('mcp.scopeAll')) },
            { title: t('mcp.createdAt'), cell: (r) => r.createdAt },
            { title: t('mcp.lastUsedAt'), cell: (r) => r.lastUsedAt ?? t('mcp.never') },
            {
              title: '',
              cell: (r) => (
                <button class="danger" aria-label={t('mcp.deleteOf', { name: r.name })} onClick={() => remove(r).catch(report)}>
                  {t('common.delete')}
                </button>
              ),
            },
          ]}
        />
      )}
    </section>
  );
}

// Where the endpoint listens and who gets in with what: read from the address and the tokens.
function Exposure() {
  const info = endpoint.value;
  const list = tokens.value;
  if (!info || !list) return <Loading />;
  const seen = exposure(info, list);
  return (
    <section aria-label={t('mcp.exposure')}>
      <h3>{t('mcp.exposure')}</h3>
      <dl class="summary">
        <dt>{t('mcp.listensOn')}</dt>
        <dd class="mono" aria-label={t('mcp.listensOn')}>
          {seen.address ?? t('mcp.notPublished')}
        </dd>
        <dt>{t('mcp.reach')}</dt>
        <dd class={seen.loopbackOnly ? 'ok' : 'warn'} aria-label={t('mcp.reach')}>
          {seen.loopbackOnly ? t('mcp.loopbackOnly') : t('mcp.reachableFromNetwork')}
        </dd>
        <dt>{t('mcp.installToken')}</dt>
        <dd aria-label={t('mcp.installToken')}>{t('mcp.installTokenWho', { path: info.endpointPath })}</dd>
        <dt>{t('mcp.fullAccessTokens')}</dt>
        <dd aria-label={t('mcp.fullAccessTokens')}>
          {seen.fullAccess.length === 0 ? t('mcp.none') : t('mcp.fullAccessWho', { names: seen.fullAccess.join(', ') })}
        </dd>
        <dt>{t('mcp.tunnelTokens')}</dt>
        <dd aria-label={t('mcp.tunnelTokens')}>
          {seen.tunnels.length === 0
            ? t('mcp.none')
            : seen.tunnels.map((x) => t('mcp.tunnelWho', { name: x.name, hosts: x.hosts.join(', ') })).join('; ')}
        </dd>
        <dt>{t('mcp.bridgeOnlyTokens')}</dt>
        <dd aria-label={t('mcp.bridgeOnlyTokens')}>
          {seen.bridgeOnly.length === 0
            ? t('mcp.none')
            : seen.bridgeOnly.map((x) => t('mcp.bridgeOnlyWho', { name: x.name, workspaces: x.workspaces.join(', ') || t('mcp.noWorkspace') })).join('; ')}
        </dd>
      </dl>
    </section>
  );
}

// ask_project can start a headless Claude Code with every permission prompt off inside another
// project: on unless the user turns it off here (only the text "false" turns it off). Agents that
// start agents with approvals off ask in the window first, unless the user turns that off too.
const ASK_PROJECT_KEY = 'mcp.askProjectEnabled';
const CONFIRM_BYPASS_KEY = 'mcp.confirmAgentBypass';

function ProjectTools() {
  return (
    <section aria-label={t('mcp.projectTools')}>
      <h3>{t('mcp.projectTools')}</h3>
      <CheckField
        label={t('mcp.askProjectEnabled')}
        checked={settings.value[ASK_PROJECT_KEY] !== 'false'}
        onChange={(on) => setSetting(ASK_PROJECT_KEY, on ? 'true' : 'false').catch(report)}
      />
      <p class="hint">{t('mcp.askProjectHint')}</p>
      <CheckField
        label={t('mcp.confirmBypass')}
        checked={settings.value[CONFIRM_BYPASS_KEY] !== 'false'}
        onChange={(on) => setSetting(CONFIRM_BYPASS_KEY, on ? 'true' : 'false').catch(report)}
      />
      <p class="hint">{t('mcp.confirmBypassHint')}</p>
    </section>
  );
}

export function McpPage() {
  useEffect(() => {
    followHealth();
    loadEndpoint().catch(report);
    loadTokens().catch(report);
    loadSettings().catch(report);
    // The event reports changes of health; the address and the probe's age are read again while
    // the page shows, so a re-bind shows its new port.
    const timer = setInterval(() => loadEndpoint().catch(() => undefined), REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  return (
    <>
      <Health />
      <Exposure />
      <SelfCheck />
      <Tokens />
      <ProjectTools />
    </>
  );
}
