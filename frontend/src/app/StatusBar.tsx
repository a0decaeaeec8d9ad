// The status bar: instance, version, the terminals' back end, the remote hosts' connections with
// their terminals, the desktop pet while it rests for want of room, and an address locked out of
// remote access.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { t } from '../i18n';
import { invoke } from '../ipc/invoke';
import { petResting, syncPetWindow } from '../views/pet/store';
import { hosts, lockout, states } from '../views/remote/store';
import { terminals } from '../views/terminals/terminals';
import { report } from './toasts';

export const appVersion = signal<string>('');
export const instanceId = signal<number | null>(null);

export function hostStatusText(): string {
  const kind = terminals.backend.value;
  if (kind === 'in-process') return t('status.inProcess');
  if (kind === 'unknown') return t('status.probing');
  return t(`status.host.${terminals.hostState.value}`);
}

// The remote terminals the core holds (an ended one until its tab is closed), asked again when a
// tab opens or closes.
const remoteTerminals = signal(0);

// Connected hosts counted with their terminals; a host being reconnected or lost named.
function RemoteStatus() {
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

export function StatusBar() {
  return (
    <div class="statusbar" role="status" aria-label={t('status.label')}>
      <span>{instanceId.value === null ? t('status.defaultInstance') : t('status.instance', { n: instanceId.value })}</span>
      <span>{appVersion.value && t('status.version', { version: appVersion.value })}</span>
      <span class="pty-status" data-state={terminals.backend.value}>
        {hostStatusText()}
      </span>
      <RemoteStatus />
      {petResting.value && (
        <button class="pet-resting" aria-label={t('pet.resting.show')} title={t('pet.resting.why')} onClick={() => void syncPetWindow(true).catch(report)}>
          🐾
        </button>
      )}
      {lockout.value && (
        <span class="remote-status failed" role="alert">
          {t('status.remote.lockout', { ip: lockout.value.ip, minutes: Math.ceil(lockout.value.seconds / 60) })}
        </span>
      )}
    </div>
  );
}
