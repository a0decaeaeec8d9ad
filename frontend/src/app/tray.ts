// The tray menu's parts the page fills: the newest sessions, the last projects, the active tool,
// which tools are installed, and the tooltip with the running terminals. They are sent again when
// one of them changes, and after every rebuild of the menu, which leaves the slots empty. The views
// follow the menu's entries that lead into them and tell the running terminals and installed tools.
import { effect, signal } from '@preact/signals';

import { t } from '../i18n';
import { invoke, listen } from '../ipc/invoke';
import { persistedSignal } from '../kit/persisted';
import { showView } from './registry';
import { instanceId } from './StatusBar';
import { trayProjects, traySessions } from './tray-items';

// The tool last started in a terminal, checked in the menu's tool list.
export const activeTool = persistedSignal<string>('tarnlex.trayTool', 'claude-code');

export function trayTooltip(instance: number | null, running: number): string {
  const name = instance === null ? t('status.defaultInstance') : t('status.instance', { n: instance });
  return running ? t('tray.tooltipRunning', { instance: name, n: running }) : t('tray.tooltip', { instance: name });
}

// Without a tray host the commands change nothing; that is not the user's concern.
const quiet = (p: Promise<unknown>) => p.catch(() => undefined);

// Sessions and projects, read again from the core.
export async function refreshTrayLists(): Promise<void> {
  const [sessions, projects] = await Promise.all([invoke('list_sessions'), invoke('list_recent_projects', { workspaceId: null })]);
  await Promise.all([
    quiet(invoke('update_tray_recent_sessions', { items: traySessions(sessions) })),
    quiet(invoke('update_tray_recent_projects', { items: trayProjects(projects) })),
  ]);
}

// The running terminals, counted by the terminals view.
export const trayRunning = signal(0);

// Which tools are installed, told by the tools view; a change rebuilds the menu, which empties its lists.
export function trayToolsInstalled(statuses: Record<string, boolean>): void {
  void quiet(invoke('update_tray_provider_installed', { statuses }).then(refreshTrayLists));
}

// After a rebuild: everything the page fills, once more.
export async function refillTray(): Promise<void> {
  await quiet(invoke('update_tray_active_provider', { providerId: activeTool.value }));
  await quiet(invoke('update_tray_tooltip', { text: trayTooltip(instanceId.value, trayRunning.value) }));
  await quiet(refreshTrayLists());
}

// The menu's entries that lead to no view of their own.
function followMenu(): void {
  listen('tray:open-settings', () => showView('settings'));
  listen<string>('tray:switch-provider', (id) => (activeTool.value = id));
}

export function wireTray(): void {
  followMenu();
  effect(() => void quiet(invoke('update_tray_active_provider', { providerId: activeTool.value })));
  effect(() => void quiet(invoke('update_tray_tooltip', { text: trayTooltip(instanceId.value, trayRunning.value) })));
}
