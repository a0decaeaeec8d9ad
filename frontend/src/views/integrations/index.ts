import { addSettingsGroup } from '../settings/SettingsView';
import { lazyComponent } from '../../kit/lazy';

addSettingsGroup({ id: 'integrations', title: 'settings.group.integrations', page: lazyComponent(() => import('./IntegrationsPage').then((m) => m.IntegrationsPage)) }, 'data');
