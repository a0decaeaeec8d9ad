import { addSettingsGroup } from '../settings/SettingsView';
import { SyncPage } from './SyncPage';

addSettingsGroup({ id: 'sync', title: 'settings.group.sync', page: SyncPage }, 'data');
