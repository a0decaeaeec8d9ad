import { addSettingsGroup } from '../settings/SettingsView';
import { McpPage } from './McpPage';

addSettingsGroup({ id: 'mcp', title: 'settings.group.mcp', page: McpPage }, 'data');
