import { addSettingsGroup } from '../settings/SettingsView';
import { IntegrationsPage } from './IntegrationsPage';

addSettingsGroup({ id: 'integrations', title: 'settings.group.integrations', page: IntegrationsPage }, 'data');
