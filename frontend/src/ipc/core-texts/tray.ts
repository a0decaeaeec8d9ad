// The tray icon and its menu (src/tray/).
import type { SaidTable } from '../core-texts';

export const tray: SaidTable = {
  'tray.not_ready': { zh: 'TrayState 未初始化', en: 'The tray is not set up yet' },
  'tray.icon_not_ready': { zh: 'TrayIcon 未初始化', en: 'The tray icon is not set up yet' },
  'tray.icon_busy': { zh: '锁失败: 托盘图标正被占用', en: 'The tray icon is busy; try again' },
  'tray.menu_unbuilt': { zh: '构建菜单失败: {cause}', en: 'Could not build the tray menu: {cause}' },
  'tray.menu_unset': { zh: 'set_menu 失败: {cause}', en: 'Could not set the tray menu: {cause}' },
  'tray.item_invalid': { zh: '菜单项无效', en: 'Not a valid menu entry' },
  'tray.subitem_invalid': { zh: '子菜单项无效', en: 'Not a valid submenu entry' },
  'tray.not_checkable': { zh: '不是勾选项', en: 'The menu entry has no check mark' },
  'tray.item_without_icon': { zh: '该菜单项不能带图标', en: 'This menu entry cannot carry an icon' },
  'tray.item_icon_size_invalid': { zh: '菜单图标尺寸无效', en: 'The menu icon\'s size is not valid' },
  'tray.image_size_invalid': { zh: '托盘图像尺寸无效', en: 'The tray picture\'s size is not valid' },
  'tray.icon_unwritten': { zh: '写入托盘图标失败: {cause}', en: 'Could not write the tray icon: {cause}' },
  'tray.menu_missing': { zh: '托盘菜单缺失', en: 'The tray has no menu' },
  'tray.icon_missing': { zh: '托盘图标不存在', en: 'There is no tray icon' },
};
