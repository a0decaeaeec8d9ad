// The tray menu's entries that lead into the terminals, and what the tray shows of them: the
// running terminals and the tool last started.
import { showView } from '../../app/registry';
import { activeTool, trayRunning } from '../../app/tray';
import { listen } from '../../ipc/invoke';
import { setProjectPath } from './project';
import { openSpawnDialog } from './SpawnDialog';
import { terminals } from './terminals';

listen('tray:new-session', () => {
  showView('terminals');
  openSpawnDialog(activeTool.value);
});
listen<string>('tray:open-workspace', (path) => {
  setProjectPath(path);
  showView('terminals');
});

const count = () => (trayRunning.value = terminals.running().length);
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
