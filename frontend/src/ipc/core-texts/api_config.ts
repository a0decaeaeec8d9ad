// API profiles: their records, Claude Code's OAuth logins and the model lists (src/api_config/).
// The endpoints' own words in {reason} and {body} stay as they said them.
import type { SaidTable } from '../core-texts';

export const apiConfig: SaidTable = {
  'api_config.oauth_refresh_expired': {
    zh: '[OAUTH_REFRESH_EXPIRED] 该账号的登录凭据按记录已于 {time} 过期。继续切换会用这份凭据覆盖磁盘上当前的登录态，若它真的失效了 CLI 会要求重新登录。可以直接强制切换试试（很多时候仍然可用），不行再用「添加账号」重新登录这个账号（登录后会自动更新此档案）。',
    en: '[OAUTH_REFRESH_EXPIRED] The login of this account is recorded as expired since {time}. Switching writes it over the login on disk; if it really is spent, the CLI will ask you to log in again. It often still works, so try it; if not, log this account in again with "Add account" (the profile is then updated).',
  },
  'api_config.created_unread': { zh: '创建 API 配置后无法查询到记录', en: 'The API profile was created but cannot be read back' },
  'api_config.profile_missing': { zh: "API 配置 '{id}' 不存在", en: "API profile '{id}' does not exist" },
  'api_config.profile_gone': { zh: '档案不存在（可能已被删除）', en: 'The profile does not exist (it may have been deleted)' },
  'api_config.name_empty': { zh: '档案名称不能为空', en: 'The profile name must not be empty' },
  'api_config.not_oauth': {
    zh: '当前不是 Claude OAuth 模式（缺少 claudeAiOauth.accessToken）',
    en: 'Claude Code is not signed in with OAuth now (claudeAiOauth.accessToken is missing)',
  },
  'api_config.oauth_no_data': { zh: 'OAuth 档案缺少凭证数据', en: 'The OAuth profile has no credentials' },
  'api_config.remote_logout': {
    zh: '远程 workspace 请在该主机终端执行 `claude /logout` 清除登录态',
    en: 'For a remote workspace, run `claude /logout` in a terminal on that host to sign out',
  },
  'api_config.no_local_oauth': {
    zh: '读取 Claude 凭证失败：本机未登录 OAuth 账号',
    en: 'Could not read the Claude credentials: no OAuth account is signed in on this computer',
  },
  'api_config.imported_unread': { zh: '导入 OAuth 档案后无法查询到记录', en: 'The OAuth profile was imported but cannot be read back' },
  'api_config.list_request_failed': { zh: '请求 {url} 失败: {reason}', en: 'The request to {url} failed: {reason}' },
  'api_config.list_http_status': { zh: '{url} 返回 HTTP {status}: {body}', en: '{url} answered HTTP {status}: {body}' },
  'api_config.list_bad_json': { zh: '解析 {url} JSON 失败: {reason}', en: "Could not parse {url}'s JSON: {reason}" },
  'api_config.list_no_data': { zh: '{url} 响应缺少 data 数组', en: "{url}'s answer has no data array" },
  'api_config.list_no_models': { zh: '{url} 响应缺少 models 数组', en: "{url}'s answer has no models array" },
  'api_config.key_refused': {
    zh: '{url} 拒绝了当前 API Key（HTTP {status}），请核对 Base URL 与 API Key 是否配套—— 同一厂商的不同计费端点常各绑一把 Key（例如阿里云百炼的按量付费 Key 以 sk- 开头，Token Plan 的 Key 以 sk-sp- 开头，两者不能混用）',
    en: "{url} refused this API key (HTTP {status}). Check that the base URL and the key belong together: a vendor's billing endpoints often each take their own key (Alibaba Bailian's pay-as-you-go keys start with sk-, its Token Plan keys with sk-sp-; they do not mix).",
  },
  'api_config.no_model_list': {
    zh: '该端点未提供模型清单接口（{first} 与 {second} 均失败）',
    en: 'The endpoint offers no model list ({first} and {second} both failed)',
  },
  'api_config.no_oauth': {
    zh: '该档案没有保存 OAuth 凭据，请先完成登录',
    en: 'The profile holds no OAuth credentials; sign in first',
  },
  'api_config.current_unread': {
    zh: '读不到当前登录账号的凭据文件',
    en: "The signed-in account's credentials file cannot be read",
  },
  'api_config.current_just_expired': {
    zh: '当前登录账号的凭据刚过期，Claude Code 下次使用时会自动续期，稍后再试',
    en: "The signed-in account's credentials just expired; Claude Code renews them on its next use. Try again shortly.",
  },
  'api_config.refreshed_unsaved': {
    zh: '凭据已刷新但回写档案失败，已放弃本次获取以免丢账号: {reason}',
    en: 'The credentials were refreshed but could not be saved to the profile, so this fetch stopped to keep the account: {reason}',
  },
  'api_config.login_rejected': { zh: '登录凭据已失效，需要重新登录: {reason}', en: 'The login is no longer valid; sign in again: {reason}' },
  'api_config.refresh_transient': { zh: '刷新暂时失败: {reason}', en: 'Refreshing failed for now: {reason}' },
  'api_config.refresh_failed': { zh: '刷新失败: {reason}', en: 'Refreshing failed: {reason}' },
  'api_config.no_current_login': { zh: '读不到当前登录的凭据，请先完成登录', en: 'No current login can be read; sign in first' },
  'api_config.no_access_token': {
    zh: '该档案的凭据里没有 OAuth accessToken',
    en: "The profile's credentials have no OAuth access token",
  },
  'api_config.models_request_failed': { zh: '请求模型列表失败: {reason}', en: 'Requesting the model list failed: {reason}' },
  'api_config.models_bad_json': { zh: '模型列表不是合法 JSON: {reason}', en: 'The model list is not valid JSON: {reason}' },
  'api_config.no_models': { zh: '接口没有返回任何模型', en: 'The endpoint returned no models' },
  'api_config.login_401': {
    zh: '登录凭据无效或已过期（401），请重新登录该账号',
    en: 'The login is invalid or expired (401); sign in to the account again',
  },
  'api_config.refused_403_proxy': {
    zh: 'Anthropic 拒绝了请求（403）：当前代理的出口 IP 可能被风控，换个节点再试',
    en: "Anthropic refused the request (403): the proxy's exit address may be blocked; try another node",
  },
  'api_config.refused_403': {
    zh: 'Anthropic 拒绝了请求（403）：多为出口 IP 风控，请在「网络」里开启 Claude Code 的代理，或在本档案打开「使用代理」后重试',
    en: "Anthropic refused the request (403), usually because of the exit address: turn on Claude Code's proxy under Network, or turn on Use proxy in this profile, and try again",
  },
  'api_config.too_many_429': { zh: '请求太频繁（429），稍后再试', en: 'Too many requests (429); try again later' },
  'api_config.models_http': { zh: '获取模型列表失败（HTTP {status}）', en: 'Fetching the model list failed (HTTP {status})' },
  'api_config.env_not_removable': {
    zh: '不允许移除环境变量: {key}',
    en: '{key} is not a variable Tarnlex may remove from its environment',
  },
  'api_config.proxy_unavailable': { zh: '本机协议转换代理不可用', en: 'The local protocol-converting proxy is not available' },
  'api_config.file_not_found': { zh: '未找到 {path}', en: 'Not found: {path}' },
  'api_config.official_backup_unarchived': {
    zh: '归档已存在的 .official-backup 失败: {reason}',
    en: 'Could not archive the existing .official-backup: {reason}',
  },
  'api_config.credentials_unarchived': {
    zh: '归档已存在的 .credentials.json 失败: {reason}',
    en: 'Could not archive the existing .credentials.json: {reason}',
  },
  'api_config.claude_json_folder_uncreated': {
    zh: '创建 .claude.json 父目录失败: {reason}',
    en: 'Could not create the folder of .claude.json: {reason}',
  },
  'api_config.oauth_envelope_unparsed': { zh: 'OAuth envelope 解析失败: {reason}', en: 'Could not read the stored OAuth login: {reason}' },
};
