// The terminals area: its view, its actions and its keys.
import { registerActions, registerView } from '../../app/registry';
import { TerminalsMain, openShell } from './TerminalsMain';
import { TerminalsSide } from './TerminalsSide';
import { openSpawnDialog } from './SpawnDialog';
import './active-session';
import './host-requests';
import './session-records';

registerView({ id: 'terminals', title: 'view.terminals', icon: '▣', order: 10, side: TerminalsSide, main: TerminalsMain });
registerActions(
  { id: 'terminal.newAgent', title: 'terminal.newAgent', keys: 'Ctrl+Shift+T', run: () => openSpawnDialog() },
  { id: 'terminal.newShell', title: 'terminal.newShell', run: openShell },
);
