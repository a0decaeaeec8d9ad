// Application updates: a dialog over every view, opened from the settings page, the palette and
// the tray's "check for updates".
import { registerActions, registerLayer } from '../../app/registry';
import { listen } from '../../ipc/invoke';
import { addSettingsGroup } from '../settings/SettingsView';
import { lazyComponent } from '../../kit/lazy';
import { checkForUpdate } from './store';
import { UpdateDialog } from './UpdateDialog';

registerLayer(UpdateDialog);
addSettingsGroup({ id: 'updates', title: 'settings.group.updates', page: lazyComponent(() => import('./UpdatePage').then((m) => m.UpdatePage)) });
registerActions({ id: 'updater.check', title: 'updater.check', run: checkForUpdate });
listen('tray:check-update', () => void checkForUpdate());
