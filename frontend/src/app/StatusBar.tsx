// The status bar: instance, version and the terminals' back end.
import { signal } from '@preact/signals';

import { t } from '../i18n';
import { terminals } from '../views/terminals/terminals';

export const appVersion = signal<string>('');
export const instanceId = signal<number | null>(null);

export function hostStatusText(): string {
  const kind = terminals.backend.value;
  if (kind === 'in-process') return t('status.inProcess');
  if (kind === 'unknown') return t('status.probing');
  return t(`status.host.${terminals.hostState.value}`);
}

export function StatusBar() {
  return (
    <div class="statusbar" role="status" aria-label={t('status.label')}>
      <span>{instanceId.value === null ? t('status.defaultInstance') : t('status.instance', { n: instanceId.value })}</span>
      <span>{appVersion.value && t('status.version', { version: appVersion.value })}</span>
      <span class="pty-status" data-state={terminals.backend.value}>
        {hostStatusText()}
      </span>
    </div>
  );
}
