import { registerView } from '../../app/registry';
import { report } from '../../app/toasts';
import { loadSettings } from '../settings/store';
import { lazyComponent } from '../../kit/lazy';

registerView({ id: 'tools', title: 'view.tools', icon: '⚒', order: 60, main: lazyComponent(() => import('./ToolsView').then((m) => m.ToolsMain)), onShow: () => void loadSettings().catch(report) });
