import { registerView } from '../../app/registry';
import { SettingsMain, SettingsSide, showSettings } from './SettingsView';

registerView({ id: 'settings', title: 'view.settings', icon: '⚙', order: 90, side: SettingsSide, main: SettingsMain, onShow: showSettings });
