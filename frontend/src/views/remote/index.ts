// The remote hosts area: its view, its palette actions and the pool's events.
import './remote.css';

import { registerActions, registerStatusItem, registerView, showView } from '../../app/registry';
import { report } from '../../app/toasts';
import { lazyComponent } from '../../kit/lazy';
import { Lockout, RemoteStatus } from './StatusItems';
import { editing, loadHosts, showHostTab, wireRemoteEvents } from './store';

registerView({ id: 'remote', title: 'view.remote', icon: '⇆', order: 40, side: lazyComponent(() => import('./RemoteView').then((m) => m.RemoteSide)), main: lazyComponent(() => import('./RemoteView').then((m) => m.RemoteMain)), onShow: () => void loadHosts().catch(report) });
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
