import { registerView } from '../../app/registry';
import { DashboardMain, loadDashboard } from './DashboardView';

registerView({ id: 'dashboard', title: 'view.dashboard', icon: '◔', order: 5, main: DashboardMain, onShow: loadDashboard });
