import { registerView } from '../../app/registry';
import { lazyComponent } from '../../kit/lazy';
import { loadQuota } from './store';

registerView({ id: 'quota', title: 'view.quota', icon: '◑', order: 6, main: lazyComponent(() => import('./QuotaView').then((m) => m.QuotaMain)), onShow: () => void loadQuota() });
