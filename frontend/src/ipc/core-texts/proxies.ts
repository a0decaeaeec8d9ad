// The outbound proxy's settings and test, the local proxies' start and Claude Code on the Codex
// login (src/proxies/). Texts the proxies answer to the agents stay as they are.
import type { SaidTable } from '../core-texts';

export const proxies: SaidTable = {
  'proxies.incomplete': {
    zh: '代理配置不完整（请检查主机和端口）',
    en: 'The proxy setting is incomplete (check the host and the port)',
  },
  'proxies.probe_failed': { zh: '{endpoint} 请求失败: {reason}', en: 'The request to {endpoint} failed: {reason}' },
  'proxies.probe_status': { zh: '{endpoint} 返回状态码 {status}', en: '{endpoint} answered status {status}' },
  'proxies.probe_empty': { zh: '{endpoint} 响应为空', en: '{endpoint} answered nothing' },
  'proxies.connected_no_ip': {
    zh: '代理连通（未获取到出口 IP）',
    en: 'The proxy works (the exit address could not be read)',
  },
  'proxies.test_failed': {
    zh: '代理连接测试失败（已尝试 4 个稳定端点均不可达）：{reason}',
    en: 'The proxy test failed (none of the 4 stable endpoints could be reached): {reason}',
  },
  'proxies.bind_failed': {
    zh: '{proxy}绑定 127.0.0.1:{port} 失败: {reason}',
    en: '{proxy} could not listen on 127.0.0.1:{port}: {reason}',
  },
  'proxies.label.chat': { zh: '协议转换代理', en: 'The protocol translation proxy' },
  'proxies.label.codex': { zh: 'Codex 代理', en: 'The Codex proxy' },
  'proxies.label.claude': { zh: 'Claude 代理', en: 'The Claude proxy' },
  'proxies.settings_unread': { zh: '读取 settings.json 失败: {reason}', en: 'Could not read settings.json: {reason}' },
  'proxies.settings_unparsed': {
    zh: '解析 settings.json 失败（拒绝覆盖以保护配置）: {reason}',
    en: 'Could not parse settings.json (it is not overwritten, to keep your settings): {reason}',
  },
  'proxies.settings_not_object': {
    zh: 'settings.json 顶层不是 JSON 对象，拒绝写入',
    en: 'settings.json is not a JSON object at the top, so it is not written',
  },
  'proxies.env_not_object': {
    zh: 'settings.json 的 env 不是对象，拒绝写入',
    en: 'env in settings.json is not an object, so it is not written',
  },
  'proxies.codex_login_unready': { zh: 'Codex 登录位置未就绪', en: "Codex's login folder is not ready" },
  'proxies.codex_not_signed_in': {
    zh: 'Codex 未登录（~/.codex/auth.json 为空），无法复用登录',
    en: 'Codex is not signed in (~/.codex/auth.json is empty), so its login cannot be reused',
  },
};
