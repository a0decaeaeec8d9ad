import { addSettingsGroup } from '../settings/SettingsView';
import { McpPage } from './McpPage';
import './bypass-confirm';

addSettingsGroup({ id: 'mcp', title: 'settings.group.mcp', page: McpPage }, 'data');
