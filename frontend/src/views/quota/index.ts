import { registerView } from '../../app/registry';
import { QuotaMain } from './QuotaView';
import { loadQuota } from './store';

registerView({ id: 'quota', title: 'view.quota', icon: '◑', order: 6, main: QuotaMain, onShow: () => void loadQuota() });
