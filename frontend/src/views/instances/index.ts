// Instances: this instance's folders, and the import of profiles and logins from another one (a
// dialog over every view, opened from the settings page and the palette).
import { registerActions, registerLayer } from '../../app/registry';
import { addSettingsGroup } from '../settings/SettingsView';
import { ImportDialog, importDialogOpen } from './ImportDialog';
import { lazyComponent } from '../../kit/lazy';

registerLayer(ImportDialog);
addSettingsGroup({ id: 'instances', title: 'settings.group.instances', page: lazyComponent(() => import('./InstancesPage').then((m) => m.InstancesPage)) }, 'data');
registerActions({ id: 'instances.import', title: 'instances.import', run: () => void (importDialogOpen.value = true) });
