// The application's windows and the tabs shown in them (src/platform/, src/window/).
import type { SaidTable } from '../core-texts';

export const windows: SaidTable = {
  'window.no_display': { zh: '图形显示未初始化', en: 'The display is not set up yet' },
  'window.label_taken': { zh: '窗口标签已存在: {label}', en: 'A window named {label} already exists' },
  'window.handle_unanswered': { zh: '获取窗口句柄失败: 主线程未响应', en: 'Could not reach the window: the main thread does not answer' },
  'window.handle_missing': { zh: '获取窗口句柄失败: 窗口 {label} 不存在', en: 'Could not reach the window: there is no window {label}' },
};
