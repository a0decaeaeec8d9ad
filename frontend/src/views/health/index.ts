import { registerLayer } from '../../app/registry';
import { addSettingsGroup } from '../settings/SettingsView';
import { HealthPage } from './HealthPage';
import { PressureBanner } from './PressureBanner';

addSettingsGroup({ id: 'health', title: 'settings.group.health', page: HealthPage }, 'data');
registerLayer(PressureBanner);
