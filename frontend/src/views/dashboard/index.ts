import { registerView } from '../../app/registry';
import { lazyComponent } from '../../kit/lazy';

registerView({ id: 'dashboard', title: 'view.dashboard', icon: '◔', order: 5, main: lazyComponent(() => import('./DashboardView').then((m) => m.DashboardMain)), onShow: () => void import('./DashboardView').then((m) => m.loadDashboard()) });
