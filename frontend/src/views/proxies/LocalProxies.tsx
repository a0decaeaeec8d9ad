// The local proxies' settings page: each proxy's state (running, port, upstream, and the chat
// proxy's model) with its start and stop. A refusal (a taken port) is shown as the core words it.
import { useEffect } from 'preact/hooks';

import { report } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { loadProxy, proxyStatus, startProxy, stopProxy, type LocalProxyId } from './store';

function ProxyCard({ id, title, hint }: { id: LocalProxyId; title: MessageKey; hint: MessageKey }) {
  useEffect(() => {
    loadProxy(id).catch(report);
  }, [id]);
  const s = proxyStatus.value[id];
  const name = t(title);
  return (
    <section class="proxy-card" aria-label={name}>
      <h3>{name}</h3>
      <p class="hint">{t(hint)}</p>
      {s && (
        <dl class="summary">
          <dt>{t('proxies.state')}</dt>
          <dd aria-label={t('proxies.state')}>{s.running ? t('proxies.running') : t('proxies.stopped')}</dd>
          <dt>{t('proxies.port')}</dt>
          <dd aria-label={t('proxies.port')} class="mono">
            {s.port}
          </dd>
          <dt>{t('proxies.upstream')}</dt>
          <dd class="mono">{s.upstream ?? t('proxies.none')}</dd>
          {s.model !== undefined && (
            <>
              <dt>{t('proxies.model')}</dt>
              <dd class="mono">{s.model ?? t('proxies.none')}</dd>
            </>
          )}
        </dl>
      )}
      {s?.running ? (
        <button aria-label={t('proxies.stopOf', { what: name })} onClick={() => stopProxy(id).catch(report)}>
          {t('proxies.stop')}
        </button>
      ) : (
        <button aria-label={t('proxies.startOf', { what: name })} disabled={!s} onClick={() => startProxy(id).catch(report)}>
          {t('proxies.start')}
        </button>
      )}
    </section>
  );
}

export function LocalProxies() {
  return (
    <>
      <ProxyCard id="chat" title="proxies.chat" hint="proxies.chatHint" />
      <ProxyCard id="codex" title="proxies.codex" hint="proxies.codexHint" />
    </>
  );
}
