// The Codex side panel's folds: the threads Codex keeps (resumed from here with their earlier
// turns), the login's rate limits and usage with a reset credit to spend, and the app-server's MCP
// servers.
import { Fragment } from 'preact';

import { t } from '../../i18n';
import { Fold } from '../../kit/Fold';
import { limits, loadLimits, loadMcpServers, mcpServers, resetOutcome, spendResetCredit } from './account';
import { loadSaved, savedThreads } from './saved';
import { resumeSaved } from './store';

const when = (unix: number | null) => (unix === null ? '' : new Date(unix * 1000).toLocaleString());

export function SavedThreads() {
  const list = savedThreads.value;
  return (
    <Fold title={t('codex.saved')} load={() => void loadSaved()} refresh>
      {list === null ? (
        <p class="muted">{t('common.loading')}</p>
      ) : !list.length ? (
        <p class="muted">{t('codex.saved.none')}</p>
      ) : (
        <ul class="chat-list" role="list" aria-label={t('codex.saved')}>
          {list.map((th) => (
            <li key={th.id} role="listitem" aria-label={th.preview || th.id}>
              <div>{th.preview || <span class="mono">{th.id}</span>}</div>
              <div class="muted">
                <span class="mono">{th.cwd}</span> · {when(th.updatedAt)}
                {th.loaded && <> · <span role="status" aria-label={t('codex.saved.loadedOf', { id: th.id })}>{t('codex.saved.loaded')}</span></>}
              </div>
              <button type="button" class="link" aria-label={t('codex.saved.resume', { id: th.id })} onClick={() => void resumeSaved(th.id).then(loadSaved)}>
                {t('codex.resume')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Fold>
  );
}

export function AccountLimits() {
  const l = limits.value;
  return (
    <Fold title={t('codex.account')} load={() => void loadLimits()} refresh>
      <button type="button" onClick={() => void spendResetCredit()}>
        {t('codex.account.reset')}
      </button>
      {resetOutcome.value !== null && (
        <p role="status" aria-label={t('codex.account.resetOutcome')}>
          {t('codex.account.resetAnswered', { outcome: resetOutcome.value })}
        </p>
      )}
      {!l ? (
        <p class="muted">{t('common.loading')}</p>
      ) : 'failed' in l ? (
        <p role="status" aria-label={t('codex.account.state')}>{l.failed}</p>
      ) : (
        <dl class="codex-account" aria-label={t('codex.account')}>
          {l.plan && (
            <>
              <dt>{t('codex.account.plan')}</dt>
              <dd>{l.plan}</dd>
            </>
          )}
          {l.windows.map((w) => (
            <Fragment key={w.name}>
              <dt>{t(w.name === 'primary' ? 'codex.account.primary' : 'codex.account.secondary', { min: String(w.windowMinutes ?? '?') })}</dt>
              <dd>
                <span role="status" aria-label={t('codex.account.used', { name: w.name })}>
                  {t('codex.account.usedText', { n: String(w.usedPercent), at: when(w.resetsAt) })}
                </span>
              </dd>
            </Fragment>
          ))}
          {l.usage.map(([key, value]) => (
            <Fragment key={key}>
              <dt class="mono">{key}</dt>
              <dd>{value.toLocaleString()}</dd>
            </Fragment>
          ))}
        </dl>
      )}
    </Fold>
  );
}

export function McpServers() {
  const list = mcpServers.value;
  return (
    <Fold title={t('codex.mcp')} load={() => void loadMcpServers()} refresh>
      {list === null ? (
        <p class="muted">{t('common.loading')}</p>
      ) : !list.length ? (
        <p class="muted">{t('codex.mcp.none')}</p>
      ) : (
        <ul class="chat-list" role="list" aria-label={t('codex.mcp')}>
          {list.map((s) => (
            <li key={s.name} role="listitem" aria-label={s.name}>
              <span class="mono">{s.name}</span> <span class="muted">{t('codex.mcp.line', { n: String(s.tools), auth: s.authStatus })}</span>
            </li>
          ))}
        </ul>
      )}
    </Fold>
  );
}
