import { addSettingsGroup } from '../settings/SettingsView';
import { NotificationsPage } from './NotificationsPage';
import './session-notices';

addSettingsGroup({ id: 'notifications', title: 'settings.group.notifications', page: NotificationsPage }, 'data');
