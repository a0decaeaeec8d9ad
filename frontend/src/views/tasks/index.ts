// The tasks area: a project's dev servers, builds and scripts, proposed by a scan, kept per
// project and run in terminal tabs.
import { registerActions, registerView } from '../../app/registry';
import { openTaskDialog } from './TaskDialog';
import { lazyComponent } from '../../kit/lazy';
import { load, scan } from './store';

registerView({ id: 'tasks', title: 'view.tasks', icon: '▶', order: 17, side: lazyComponent(() => import('./TasksView').then((m) => m.TasksSide)), main: lazyComponent(() => import('./TasksView').then((m) => m.TasksMain)), onShow: () => void load() });
registerActions(
  { id: 'tasks.scan', title: 'tasks.scanProject', run: scan },
  { id: 'tasks.new', title: 'tasks.new', run: () => openTaskDialog(null) },
);
