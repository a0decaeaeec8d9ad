import { registerView } from '../../app/registry';
import { report } from '../../app/toasts';
import { lazyComponent } from '../../kit/lazy';
import { loadSessions } from './store';
import './tray-entry';

registerView({
  id: 'sessions',
  title: 'view.sessions',
  icon: '☰',
  order: 20,
  side: lazyComponent(() => import('./SessionsView').then((m) => m.SessionsSide)),
  main: lazyComponent(() => import('./SessionsView').then((m) => m.SessionsMain)),
  onShow: () => void loadSessions().catch(report),
});
