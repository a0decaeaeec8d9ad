import { addSettingsGroup } from '../settings/SettingsView';
import { lazyComponent } from '../../kit/lazy';
import './bypass-confirm';
import './root-confirm';

addSettingsGroup({ id: 'mcp', title: 'settings.group.mcp', page: lazyComponent(() => import('./McpPage').then((m) => m.McpPage)) }, 'data');
