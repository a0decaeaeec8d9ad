// A banner over every view while memory is short: the core's "memory-pressure" event with its
// level and figures, a way to the Health page, and a dismissal until the next event.
import { signal } from '@preact/signals';

import { showView } from '../../app/registry';
import { toast } from '../../app/toasts';
import { t } from '../../i18n';
import { listen } from '../../ipc/invoke';
import { settingsGroup } from '../settings/SettingsView';
import type { CommitStatus } from './model';

export const pressure = signal<CommitStatus | null>(null);

listen<CommitStatus>('memory-pressure', (p) => (pressure.value = p));
// The web engine was updated under the running application: its new pages load the new version.
listen<{ baseline_version: string | null; current_version: string | null }>('webview2-runtime-changed', (s) =>
  toast(t('health.engineChangedNotice', { from: s.baseline_version ?? '?', to: s.current_version ?? '?' }), 'error'),
);

export function PressureBanner() {
  const p = pressure.value;
  if (!p) return null;
  return (
    <div class={`pressure-banner ${p.level}`} role="alert" aria-label={t('health.pressureBanner')}>
      <span>{t(p.level === 'critical' ? 'health.pressureCritical' : 'health.pressureSevere', { free: p.available_commit_mb, total: p.total_commit_mb })}</span>
      <button
        onClick={() => {
          settingsGroup.value = 'health';
          showView('settings');
          pressure.value = null;
        }}
      >
        {t('health.openHealth')}
      </button>
      <button onClick={() => (pressure.value = null)}>{t('common.dismiss')}</button>
    </div>
  );
}
