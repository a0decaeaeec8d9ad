// The embedded browser's texts a person sees in the window (src/browser/): tabs, addresses, the
// routes' browsers, device emulation, the tab menu and design mode. The answers the browser tools
// give agents ("[error] ...") stay as they are.
import type { SaidTable } from '../core-texts';

export const browser: SaidTable = {
  'browser.choose_files': { zh: '选择文件（可多选）', en: 'Choose files' },
  'browser.choose_file': { zh: '选择文件', en: 'Choose a file' },
  'browser.host_size_unread': { zh: '读宿主窗尺寸失败: {reason}', en: "Could not read the host window's size: {reason}" },
  'browser.view_uncreated': { zh: 'add_child 失败: {reason}', en: 'Could not add the page: {reason}' },
  'browser.host_not_ready': { zh: '会话浏览器宿主窗未就绪', en: "The session browser's host window is not ready" },
  'browser.label_taken': { zh: '标签名已被占用: {label}', en: 'The tab name is taken: {label}' },
  'browser.tab_missing': { zh: 'tab 不存在: {label}', en: 'The tab does not exist: {label}' },
  'browser.host_missing': { zh: '会话浏览器宿主窗不存在', en: "The session browser's host window does not exist" },
  'browser.url_empty': { zh: 'URL/路径为空', en: 'The address or path is empty' },
  'browser.url_invalid': { zh: '无效 URL {url}: {reason}', en: 'Invalid URL {url}: {reason}' },
  'browser.path_not_absolute': {
    zh: '无法把本地路径转为 file:// URL（需绝对路径）: {path}',
    en: 'A local path cannot become a file:// URL (it must be absolute): {path}',
  },
  'browser.address_invalid': { zh: '无效地址 {url}: {reason}', en: 'Invalid address {url}: {reason}' },
  'browser.route_unresponsive': { zh: '浏览器无响应（{route} 路由）', en: 'The browser does not answer ({route} route)' },
  'browser.start_output': { zh: '{reason}（浏览器输出: {path}）', en: "{reason} (the browser's output: {path})" },
  'browser.route_unstarted': {
    zh: '启动浏览器失败（{route} 路由）: {reason}',
    en: 'Could not start the browser ({route} route): {reason}',
  },
  'browser.no_ssh_pool': {
    zh: '绑定本地 SOCKS 端口失败: SSH 连接池不可用',
    en: 'Could not bind the local SOCKS port: the SSH pool is unavailable',
  },
  'browser.tunnels_full': {
    zh: '同时最多 4 台远程主机开隧道标签页，已用满。关掉其它主机的隧道标签页再试。',
    en: "At most 4 remote hosts can have tunnel tabs at once, and all are in use. Close another host's tunnel tabs and try again.",
  },
  'browser.menu_uncreated': { zh: '创建菜单窗失败: {reason}', en: 'Could not create the menu window: {reason}' },
  'browser.menu_missing': { zh: '菜单窗不存在', en: 'The menu window does not exist' },
  'browser.menu_unsized': { zh: '设置菜单窗尺寸失败: {reason}', en: 'Could not size the menu window: {reason}' },
  'browser.menu_unplaced': { zh: '设置菜单窗位置失败: {reason}', en: 'Could not place the menu window: {reason}' },
  'browser.menu_unshown': { zh: '显示菜单窗失败: {reason}', en: 'Could not show the menu window: {reason}' },
  'browser.no_state': { zh: '应用状态不可用', en: "The application's state is unavailable" },
  'browser.site_pref_unsaved': { zh: '保存站点设备偏好失败: {reason}', en: "Could not save the site's device choice: {reason}" },
  'browser.custom_width': { zh: 'custom 设备必须提供 width', en: 'A custom device needs a width' },
  'browser.custom_height': { zh: 'custom 设备必须提供 height', en: 'A custom device needs a height' },
  'browser.custom_device': { zh: '自定义 {width}×{height}', en: 'Custom {width}×{height}' },
  'browser.device_unknown': {
    zh: '未知设备 {device}（可选：{choices}）',
    en: 'Unknown device {device} (choose from: {choices})',
  },
  'browser.emulation_not_ready': { zh: '设备模拟会话 3 秒内未就绪', en: 'The device emulation was not ready within 3 seconds' },
  'browser.emulation_replaced': { zh: '设备模拟已被替换', en: 'The device emulation was replaced' },
  'browser.no_target_id': { zh: 'Target.createTarget 未返回 targetId', en: 'Target.createTarget returned no targetId' },
  'browser.keeper_unconnected': { zh: 'CDP ws 连接失败: {reason}', en: 'Could not connect to the page over CDP: {reason}' },
  'browser.not_running': { zh: '连 CDP 失败: 浏览器未运行', en: 'Could not connect to CDP: the browser is not running' },
  'browser.design_embed_only': { zh: '仅嵌入面板可使用设计模式回传通道', en: 'Only an embedded panel may use the design mode channel' },
  'browser.design_pick_too_big': {
    zh: '选中内容过大（{size} 字节，上限 {limit}）',
    en: 'The selection is too large ({size} bytes, at most {limit})',
  },
  'browser.design_pick_bad': { zh: '选中 payload 非法 JSON: {reason}', en: 'The selection is not valid JSON: {reason}' },
  'browser.web_links_only': { zh: '仅支持 http/https 链接', en: 'Only http and https links are supported' },
  'browser.desktop_preset': { zh: '桌面 {size}', en: 'Desktop {size}' },
  'browser.no_window_layer': { zh: '无窗口层', en: 'there is no window layer' },
  'browser.no_panel': { zh: '嵌入面板不存在: {label}', en: 'There is no embedded panel {label}' },
  'browser.no_live_view': { zh: '此标签页没有活的子 webview: {label}', en: 'This tab has no live page: {label}' },
  'browser.devtools_unopened': { zh: '打开开发者工具失败: {reason}', en: 'Could not open the developer tools: {reason}' },
  'browser.report_embed_only': { zh: '仅嵌入面板可使用回传通道', en: 'Only an embedded panel may use the report channel' },
};
