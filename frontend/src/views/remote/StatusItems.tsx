// The remote hosts in the status bar: their connections with their terminals, and an address
// locked out of remote access.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { terminals } from '../terminals/terminals';
import { hosts, lockout, states } from './store';

// The remote terminals the core holds (an ended one until its tab is closed), asked again when a
// tab opens or closes.
const remoteTerminals = signal(0);

// Connected hosts counted with their terminals; a host being reconnected or lost named.
export function RemoteStatus() {
  const list = hosts.value.map((h) => ({ name: h.alias, state: states.value[h.id] ?? 'disconnected' }));
  const troubled = list.find((h) => h.state === 'reconnecting' || h.state === 'failed');
  const connected = list.filter((h) => h.state === 'connected').length;
  const version = terminals.version.value;
  useEffect(() => {
    if (connected) invoke('remote_pty_active_count').then((n) => (remoteTerminals.value = n), report);
  }, [version, connected]);
  if (!troubled && !connected) return null;
  return (
    <span class={`remote-status ${troubled?.state ?? 'connected'}`}>
      {troubled ? t(`status.remote.${troubled.state as 'reconnecting' | 'failed'}`, { name: troubled.name }) : t('status.remote.connected', { n: connected })}
      {!troubled && remoteTerminals.value > 0 && ` · ${t('status.remote.terminals', { n: remoteTerminals.value })}`}
    </span>
  );
}

export function Lockout() {
  if (!lockout.value) return null;
  return (
    <span class="remote-status failed" role="alert">
      {t('status.remote.lockout', { ip: lockout.value.ip, minutes: Math.ceil(lockout.value.seconds / 60) })}
    </span>
  );
}
