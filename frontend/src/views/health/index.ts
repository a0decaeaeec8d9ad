import { registerLayer } from '../../app/registry';
import { addSettingsGroup } from '../settings/SettingsView';
import { lazyComponent } from '../../kit/lazy';
import { PressureBanner } from './PressureBanner';

addSettingsGroup({ id: 'health', title: 'settings.group.health', page: lazyComponent(() => import('./HealthPage').then((m) => m.HealthPage)) }, 'data');
registerLayer(PressureBanner);
