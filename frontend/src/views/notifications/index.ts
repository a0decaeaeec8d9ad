import { addSettingsGroup } from '../settings/SettingsView';
import { NotificationsPage } from './NotificationsPage';

addSettingsGroup({ id: 'notifications', title: 'settings.group.notifications', page: NotificationsPage }, 'data');
