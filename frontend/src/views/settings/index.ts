import { registerActions, registerView } from '../../app/registry';
import { toggleOnTop } from '../../app/TitleBar';
import { report } from '../../app/toasts';
import { SettingsMain, SettingsSide, bringWindowOnScreen, showSettings } from './SettingsView';

registerView({ id: 'settings', title: 'view.settings', icon: '⚙', order: 90, side: SettingsSide, main: SettingsMain, onShow: showSettings });
registerActions(
  { id: 'window.onTop', title: 'shell.onTop', run: () => toggleOnTop().catch(report) },
  { id: 'window.onScreen', title: 'settings.windowOnScreen', run: () => bringWindowOnScreen().catch(report) },
);
