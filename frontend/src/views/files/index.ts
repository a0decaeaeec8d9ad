// The files area: the project's tree and search beside an editor pane; terminals open the paths
// they print here.
import { registerActions, registerView } from '../../app/registry';
import { lazyComponent } from '../../kit/lazy';
import { create, loadIdeIcon, save, showRoot } from './store';

let iconAsked = false;
function show(): void {
  showRoot();
  if (!iconAsked) {
    iconAsked = true;
    void loadIdeIcon();
  }
}

registerView({ id: 'files', title: 'view.files', icon: '🗀', order: 15, side: lazyComponent(() => import('./FilesSide').then((m) => m.FilesSide)), main: lazyComponent(() => import('./FilesMain').then((m) => m.FilesMain)), onShow: show });
registerActions(
  { id: 'files.newFile', title: 'files.newFile', run: () => create('file') },
  { id: 'files.newFolder', title: 'files.newFolder', run: () => create('folder') },
  { id: 'files.save', title: 'files.saveFile', keys: 'Ctrl+S', run: save },
);
