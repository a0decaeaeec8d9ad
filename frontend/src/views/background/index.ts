// The workbench background: chosen on its settings page, shown behind every view.
import { report } from '../../app/toasts';
import { addSettingsGroup } from '../settings/SettingsView';
import { BackgroundPage } from './BackgroundPage';
import { restoreBackground } from './store';

addSettingsGroup({ id: 'background', title: 'settings.group.background', page: BackgroundPage }, 'data');
restoreBackground().catch(report);
