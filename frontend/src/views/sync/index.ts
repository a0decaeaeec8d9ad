import { addSettingsGroup } from '../settings/SettingsView';
import { lazyComponent } from '../../kit/lazy';

addSettingsGroup({ id: 'sync', title: 'settings.group.sync', page: lazyComponent(() => import('./SyncPage').then((m) => m.SyncPage)) }, 'data');
