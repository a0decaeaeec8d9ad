import { registerView } from '../../app/registry';
import { report } from '../../app/toasts';
import { loadSettings } from '../settings/store';
import { ToolsMain } from './ToolsView';

registerView({ id: 'tools', title: 'view.tools', icon: '⚒', order: 60, main: ToolsMain, onShow: () => void loadSettings().catch(report) });
