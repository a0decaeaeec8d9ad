// The tray icon and its menu (src/tray/).
import type { SaidTable } from '../core-texts';

export const tray: SaidTable = {
  'tray.not_ready': { zh: 'TrayState 未初始化', en: 'The tray is not set up yet' },
  'tray.icon_not_ready': { zh: 'TrayIcon 未初始化', en: 'The tray icon is not set up yet' },
  'tray.icon_busy': { zh: '锁失败: 托盘图标正被占用', en: 'The tray icon is busy; try again' },
  'tray.menu_unbuilt': { zh: '构建菜单失败: {cause}', en: 'Could not build the tray menu: {cause}' },
  'tray.menu_unset': { zh: 'set_menu 失败: {cause}', en: 'Could not set the tray menu: {cause}' },
};
