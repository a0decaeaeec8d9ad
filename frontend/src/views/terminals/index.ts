// The terminals area: its view, its actions and its keys.
import { registerActions, registerStatusItem, registerView } from '../../app/registry';
import { report } from '../../app/toasts';
import { HostStatus } from './HostStatus';
import { TerminalsMain, openShell } from './TerminalsMain';
import { terminals } from './terminals';
import { TerminalsSide } from './TerminalsSide';
import { openSpawnDialog } from './SpawnDialog';
import './active-session';
import './host-requests';
import './session-records';
import './tray-entries';

registerView({ id: 'terminals', title: 'view.terminals', icon: '▣', order: 10, side: TerminalsSide, main: TerminalsMain });
registerStatusItem(10, HostStatus);
registerActions(
  { id: 'terminal.newAgent', title: 'terminal.newAgent', keys: 'Ctrl+Shift+T', run: () => openSpawnDialog() },
  { id: 'terminal.newShell', title: 'terminal.newShell', run: openShell },
  {
    id: 'terminal.resetScreen',
    title: 'terminal.resetScreen',
    run: () => {
      const tab = terminals.tabs.activeTab();
      if (tab) terminals.resetScreen(tab.key).catch(report);
    },
  },
);
