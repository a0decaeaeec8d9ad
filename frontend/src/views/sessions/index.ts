import { registerView } from '../../app/registry';
import { report } from '../../app/toasts';
import { SessionsMain, SessionsSide } from './SessionsView';
import { loadSessions } from './store';

registerView({
  id: 'sessions',
  title: 'view.sessions',
  icon: '☰',
  order: 20,
  side: SessionsSide,
  main: SessionsMain,
  onShow: () => void loadSessions().catch(report),
});
