// The tray menu's parts the page fills: the newest sessions, the last projects, the active tool,
// which tools are installed, and the tooltip with the running terminals. They are sent again when
// one of them changes, and after every rebuild of the menu, which leaves the slots empty.
import { effect, signal } from '@preact/signals';

import { t } from '../i18n';
import { invoke, listen } from '../ipc/invoke';
import { persistedSignal } from '../kit/persisted';
import { selectedKey } from '../views/sessions/store';
import { setProjectPath } from '../views/terminals/project';
import { openSpawnDialog } from '../views/terminals/SpawnDialog';
import { terminals } from '../views/terminals/terminals';
import { toolRows } from '../views/tools/store';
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

const running = signal(0);

// After a rebuild: everything the page fills, once more.
export async function refillTray(): Promise<void> {
  await quiet(invoke('update_tray_active_provider', { providerId: activeTool.value }));
  await quiet(invoke('update_tray_tooltip', { text: trayTooltip(instanceId.value, running.value) }));
  await quiet(refreshTrayLists());
}

// The menu's entries that lead into the window.
function followMenu(): void {
  listen('tray:new-session', () => {
    showView('terminals');
    openSpawnDialog(activeTool.value);
  });
  listen('tray:open-settings', () => showView('settings'));
  listen<string>('tray:switch-provider', (id) => (activeTool.value = id));
  listen<string>('tray:open-workspace', (path) => {
    setProjectPath(path);
    showView('terminals');
  });
  // A session with a tab comes to the front; any other is shown in the sessions list.
  listen<string>('tray:activate-session', (id) => {
    const tab = terminals.tabs.bySession(id);
    if (tab) {
      showView('terminals');
      terminals.tabs.activate(tab.key);
      return;
    }
    selectedKey.value = `app:${id}`;
    showView('sessions');
  });
}

export function wireTray(): void {
  followMenu();
  const count = () => (running.value = terminals.running().length);
  terminals.watchers.add({
    started: (tab, fresh) => {
      if (fresh && tab.origin?.kind === 'agent') activeTool.value = tab.origin.toolId;
      count();
    },
    input: () => undefined,
    output: () => undefined,
    exited: count,
    closed: count,
  });
  effect(() => void quiet(invoke('update_tray_active_provider', { providerId: activeTool.value })));
  effect(() => void quiet(invoke('update_tray_tooltip', { text: trayTooltip(instanceId.value, running.value) })));
  effect(() => {
    const rows = toolRows.value;
    // A change of these rebuilds the menu, which empties its lists.
    if (rows.length) void quiet(invoke('update_tray_provider_installed', { statuses: Object.fromEntries(rows.map((r) => [r.id, r.installed])) }).then(refreshTrayLists));
  });
}
