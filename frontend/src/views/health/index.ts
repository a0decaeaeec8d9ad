import { addSettingsGroup } from '../settings/SettingsView';
import { HealthPage } from './HealthPage';

addSettingsGroup({ id: 'health', title: 'settings.group.health', page: HealthPage }, 'data');
