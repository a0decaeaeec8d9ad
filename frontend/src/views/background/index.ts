// The workbench background: chosen on its settings page, shown behind every view.
import { report } from '../../app/toasts';
import { addSettingsGroup } from '../settings/SettingsView';
import { lazyComponent } from '../../kit/lazy';
import { restoreBackground } from './store';

addSettingsGroup({ id: 'background', title: 'settings.group.background', page: lazyComponent(() => import('./BackgroundPage').then((m) => m.BackgroundPage)) }, 'data');
restoreBackground().catch(report);
