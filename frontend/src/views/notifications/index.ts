import { addSettingsGroup } from '../settings/SettingsView';
import { lazyComponent } from '../../kit/lazy';
import './session-notices';

addSettingsGroup({ id: 'notifications', title: 'settings.group.notifications', page: lazyComponent(() => import('./NotificationsPage').then((m) => m.NotificationsPage)) }, 'data');
