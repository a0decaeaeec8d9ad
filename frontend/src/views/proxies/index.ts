import { addSettingsGroup } from '../settings/SettingsView';
import { LocalProxies } from './LocalProxies';

addSettingsGroup({ id: 'local-proxies', title: 'settings.group.localProxies', page: LocalProxies }, 'addresses');
