// The status bar: the instance and the version, then what the views show there (the terminals'
// back end, the remote hosts' connections, the desktop pet while it rests, a locked-out address).
import { signal } from '@preact/signals';

import { t } from '../i18n';
import { statusItems } from './registry';

export const appVersion = signal<string>('');
export const instanceId = signal<number | null>(null);

export function StatusBar() {
  return (
    <div class="statusbar" role="status" aria-label={t('status.label')}>
      <span>{instanceId.value === null ? t('status.defaultInstance') : t('status.instance', { n: instanceId.value })}</span>
      <span>{appVersion.value && t('status.version', { version: appVersion.value })}</span>
      {statusItems.value.map(({ order, item: Item }) => (
        <Item key={order} />
      ))}
    </div>
  );
}
