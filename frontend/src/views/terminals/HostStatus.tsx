// The terminals' back end in the status bar: in process, being probed, or the PTY host's state.
import { t } from '../../i18n';
import { terminals } from './terminals';

export function hostStatusText(): string {
  const kind = terminals.backend.value;
  if (kind === 'in-process') return t('status.inProcess');
  if (kind === 'unknown') return t('status.probing');
  return t(`status.host.${terminals.hostState.value}`);
}

export function HostStatus() {
  return (
    <span class="pty-status" data-state={terminals.backend.value}>
      {hostStatusText()}
    </span>
  );
}
