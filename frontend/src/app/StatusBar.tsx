// The status bar: instance, version, the terminals' back end, the remote hosts' connections and
// an address locked out of remote access.
import { signal } from '@preact/signals';

import { t } from '../i18n';
import { hosts, lockout, states } from '../views/remote/store';
import { terminals } from '../views/terminals/terminals';

export const appVersion = signal<string>('');
export const instanceId = signal<number | null>(null);

export function hostStatusText(): string {
  const kind = terminals.backend.value;
  if (kind === 'in-process') return t('status.inProcess');
  if (kind === 'unknown') return t('status.probing');
  return t(`status.host.${terminals.hostState.value}`);
}

// Connected hosts counted; a host being reconnected or lost named.
function RemoteStatus() {
  const list = hosts.value.map((h) => ({ name: h.alias, state: states.value[h.id] ?? 'disconnected' }));
  const troubled = list.find((h) => h.state === 'reconnecting' || h.state === 'failed');
  const connected = list.filter((h) => h.state === 'connected').length;
  if (!troubled && !connected) return null;
  return (
    <span class={`remote-status ${troubled?.state ?? 'connected'}`}>
      {troubled ? t(`status.remote.${troubled.state as 'reconnecting' | 'failed'}`, { name: troubled.name }) : t('status.remote.connected', { n: connected })}
    </span>
  );
}

export function StatusBar() {
  return (
    <div class="statusbar" role="status" aria-label={t('status.label')}>
      <span>{instanceId.value === null ? t('status.defaultInstance') : t('status.instance', { n: instanceId.value })}</span>
      <span>{appVersion.value && t('status.version', { version: appVersion.value })}</span>
      <span class="pty-status" data-state={terminals.backend.value}>
        {hostStatusText()}
      </span>
      <RemoteStatus />
      {lockout.value && (
        <span class="remote-status failed" role="alert">
          {t('status.remote.lockout', { ip: lockout.value.ip, minutes: Math.ceil(lockout.value.seconds / 60) })}
        </span>
      )}
    </div>
  );
}
