import { addSettingsGroup } from '../settings/SettingsView';
import { lazyComponent } from '../../kit/lazy';

addSettingsGroup({ id: 'local-proxies', title: 'settings.group.localProxies', page: lazyComponent(() => import('./LocalProxies').then((m) => m.LocalProxies)) }, 'addresses');
