// The window has no system frame: this bar moves it (drag), maximises it (double-click or the
// button), keeps it above other windows, minimises and closes it through the native window
// commands, and holds the global workspace switch.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { invoke } from '../ipc/invoke';
import { t } from '../i18n';
import { report } from './toasts';
import { setWorkspace, workspace, workspaces } from './workspace';

const native = {
  drag: () => invoke('window_native_start_drag').catch(report),
  minimize: () => invoke('window_native_minimize').catch(report),
  maximize: () => invoke('window_native_toggle_maximize').catch(report),
  close: () => invoke('window_native_close').catch(report),
};

// The window manager may keep a window on top from an earlier run or its own rules: the switch
// starts from what the window is.
const onTop = signal(false);

export async function toggleOnTop(): Promise<void> {
  const value = !onTop.value;
  await invoke('window_native_set_always_on_top', { value });
  onTop.value = value;
}

export function TitleBar() {
  useEffect(() => {
    invoke('window_native_state').then((s) => (onTop.value = s.alwaysOnTop), report);
  }, []);
  // Only the bar itself drags: its buttons and the switch keep their clicks.
  const onDown = (e: MouseEvent) => {
    if (e.button === 0 && e.detail === 1 && (e.target as Element).closest('button, select') === null) void native.drag();
  };
  const onDouble = (e: MouseEvent) => {
    if ((e.target as Element).closest('button, select') === null) void native.maximize();
  };
  return (
    <header class="titlebar" onMouseDown={onDown} onDblClick={onDouble}>
      <span class="app-name">Tarnlex</span>
      <label class="workspace-switch">
        <span class="sr-only">{t('shell.workspace')}</span>
        <select aria-label={t('shell.workspace')} value={workspace.value} onChange={(e) => setWorkspace(e.currentTarget.value)}>
          {workspaces.value.map((w) => (
            <option key={w.id} value={w.id}>
              {w.id === 'local' ? t('shell.local') : `${w.display_name ?? w.id}${w.status && w.status !== 'connected' ? ` (${w.status})` : ''}`}
            </option>
          ))}
        </select>
      </label>
      <span class="titlebar-fill" />
      <button class={`win${onTop.value ? ' on' : ''}`} aria-label={t('shell.onTop')} title={t('shell.onTop')} aria-pressed={onTop.value}
        onClick={() => void toggleOnTop().catch(report)}>
        📌
      </button>
      <button class="win" aria-label={t('shell.minimize')} onClick={native.minimize}>
        ─
      </button>
      <button class="win" aria-label={t('shell.maximize')} onClick={native.maximize}>
        □
      </button>
      <button class="win close" aria-label={t('shell.close')} onClick={native.close}>
        ✕
      </button>
    </header>
  );
}
