// The local proxies' settings page: the Claude-on-Codex switch with the Claude proxy's state and
// the Codex login it spends, then each proxy's state (running, port, upstream, and the Claude and
// chat proxies' model) with its start and stop; the Claude proxy stops and starts there without
// the switch changing. A refusal (a taken port, a settings.json that does not
// parse) is shown as the core words it.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { report } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { loadProxy, loadReuse, proxyStatus, reuseStatus, setReuse, startProxy, stopProxy, type LocalProxyId } from './store';

function ReuseCard() {
  const model = useSignal('');
  const busy = useSignal(false);
  useEffect(() => {
    loadReuse().catch(report);
  }, []);
  const s = reuseStatus.value;
  const name = t('proxies.reuse');
  const flip = (on: boolean) => {
    busy.value = true;
    setReuse(on, model.value)
      .catch(report)
      .finally(() => (busy.value = false));
  };
  return (
    <section class="proxy-card" aria-label={name}>
      <h3>{name}</h3>
      <p class="hint">{t('proxies.reuseHint')}</p>
      <p class="hint">{t('proxies.reuseWhileStopped')}</p>
      <label class="field check">
        <input type="checkbox" role="switch" aria-label={t('proxies.reuseSwitch')} checked={s?.active ?? false} disabled={!s || busy.value} onChange={(e) => flip(e.currentTarget.checked)} />
        {t('proxies.reuseSwitch')}
      </label>
      <label class="field">
        <span class="label">{t('proxies.reuseModel')}</span>
        <input type="text" aria-label={t('proxies.reuseModel')} placeholder={s?.model} value={model.value} onInput={(e) => (model.value = e.currentTarget.value)} />
      </label>
      {s && (
        <dl class="summary">
          <dt>{t('proxies.reuseActive')}</dt>
          <dd aria-label={t('proxies.reuseActive')}>{s.active ? t('proxies.on') : t('proxies.off')}</dd>
          <dt>{t('proxies.state')}</dt>
          <dd aria-label={t('proxies.state')}>{s.proxyRunning ? t('proxies.running') : t('proxies.stopped')}</dd>
          <dt>{t('proxies.port')}</dt>
          <dd aria-label={t('proxies.port')} class="mono">
            {s.port}
          </dd>
          <dt>{t('proxies.model')}</dt>
          <dd aria-label={t('proxies.model')} class="mono">
            {s.model}
          </dd>
          <dt>{t('proxies.codexEmail')}</dt>
          <dd aria-label={t('proxies.codexEmail')}>{s.email ?? t('proxies.notLoggedIn')}</dd>
          <dt>{t('proxies.codexPlan')}</dt>
          <dd aria-label={t('proxies.codexPlan')}>{s.plan ?? t('proxies.none')}</dd>
        </dl>
      )}
    </section>
  );
}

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
          {'upstream' in s && (
            <>
              <dt>{t('proxies.upstream')}</dt>
              <dd class="mono">{s.upstream ?? t('proxies.none')}</dd>
            </>
          )}
          {'model' in s && (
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
      <ReuseCard />
      <ProxyCard id="claude" title="proxies.claude" hint="proxies.claudeHint" />
      <ProxyCard id="chat" title="proxies.chat" hint="proxies.chatHint" />
      <ProxyCard id="codex" title="proxies.codex" hint="proxies.codexHint" />
    </>
  );
}
