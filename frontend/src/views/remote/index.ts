// The remote hosts area: its view, its palette actions and the pool's events.
import './remote.css';

import { registerActions, registerStatusItem, registerView, showView } from '../../app/registry';
import { report } from '../../app/toasts';
import { RemoteMain, RemoteSide, showHostTab } from './RemoteView';
import { Lockout, RemoteStatus } from './StatusItems';
import { editing, loadHosts, wireRemoteEvents } from './store';

registerView({ id: 'remote', title: 'view.remote', icon: '⇆', order: 40, side: RemoteSide, main: RemoteMain, onShow: () => void loadHosts().catch(report) });
registerActions(
  {
    id: 'remote.newHost',
    title: 'remote.actionNewHost',
    run: () => {
      showView('remote');
      editing.value = 'new';
    },
  },
  { id: 'remote.files', title: 'remote.actionFiles', run: () => (showView('remote'), showHostTab('files')) },
);
wireRemoteEvents();
registerStatusItem(20, RemoteStatus);
registerStatusItem(40, Lockout);
