// The profiles and logins of Grok, Kimi Code, Pi, OpenCode, Antigravity and Gemini CLI
// (src/tool_config/). The keyring's and the files' own words in {reason} stay as they said them.
import type { SaidTable } from '../core-texts';

export const toolConfig: SaidTable = {
  'tool_config.remote_refused': {
    zh: '远程工作区暂不支持{action}：agy 的登录凭据存在各自机器的系统 keyring 里，且它不认任何环境变量来指定凭据，无法从本机代为切换。请直接在该远程机器上用 agy 登录。',
    en: "A remote workspace cannot do this yet: {action}. agy keeps its login in each machine's system keyring and takes no variable naming it, so this computer cannot switch it for the host. Sign in with agy on the remote machine itself.",
  },
  'tool_config.action.add_antigravity': { zh: '添加 Antigravity 账号', en: 'add an Antigravity account' },
  'tool_config.action.import_antigravity': { zh: '导入 Antigravity 账号', en: 'import an Antigravity account' },
  'tool_config.action.switch_antigravity': { zh: '切换 Antigravity 账号', en: 'switch the Antigravity account' },
  'tool_config.action.delete_antigravity': { zh: '删除 Antigravity 账号档案', en: 'delete an Antigravity account profile' },
  'tool_config.created_unread': { zh: '创建 {tool} 配置后无法查询到记录', en: 'The {tool} profile was created but cannot be read back' },
  'tool_config.profile_missing': { zh: "{tool} 配置 '{id}' 不存在", en: "{tool} profile '{id}' does not exist" },
  'tool_config.profile_gone': { zh: '档案不存在: {id}', en: 'The profile does not exist: {id}' },
  'tool_config.profile_not_found': { zh: '未找到档案 {id}', en: 'Profile {id} not found' },
  'tool_config.profile_name_empty': { zh: '配置名称不能为空', en: 'The profile name must not be empty' },
  'tool_config.profile_vanished': { zh: '档案在更新前消失了', en: 'The profile disappeared before the update' },
  'tool_config.account_name_empty': { zh: '账号名称不能为空', en: 'The account name must not be empty' },
  'tool_config.no_login_data': { zh: '该账号档案缺少登录凭据', en: 'The account profile has no login credentials' },
  'tool_config.login_damaged': {
    zh: '该档案里的登录凭据已损坏或为空，无法切换',
    en: "The profile's login credentials are damaged or empty, so it cannot be switched to",
  },
  'tool_config.oauth_no_data': {
    zh: '该 OAuth 档案缺少凭据数据，请重新导入',
    en: 'The OAuth profile has no credentials; import it again',
  },
  'tool_config.login_not_portable': {
    zh: '登录态档案无法跨工具搬运',
    en: 'A login profile cannot be moved to another tool',
  },
  'tool_config.source_missing': { zh: '未找到源档案 {id}', en: 'The source profile {id} was not found' },
  'tool_config.antigravity_parked_unsaved': {
    zh: '暂存的上一个 Antigravity 登录未能入档，已停止以免丢失: {reason}',
    en: 'The previous Antigravity login set aside could not be saved as a profile, so this stopped to keep it: {reason}',
  },
  'tool_config.antigravity_no_keyring': {
    zh: '构造 Antigravity 凭据条目失败: 系统凭据存储不可用：没有会话 D-Bus 或其上没有 Secret Service（GNOME Keyring、KWallet），无法管理 Antigravity 账号',
    en: 'Could not make the Antigravity credential entry: the system credential store is unavailable (no session D-Bus, or no Secret Service such as GNOME Keyring or KWallet on it), so Antigravity accounts cannot be managed',
  },
  'tool_config.antigravity_unread': { zh: '读取 Antigravity 凭据失败: {reason}', en: 'Could not read the Antigravity credentials: {reason}' },
  'tool_config.antigravity_not_utf8': {
    zh: 'Antigravity 凭据不是合法 UTF-8，可能已损坏，请重新登录',
    en: 'The Antigravity credentials are not valid UTF-8 and may be damaged; sign in again',
  },
  'tool_config.antigravity_unwritten': { zh: '写入 Antigravity 凭据失败: {reason}', en: 'Could not write the Antigravity credentials: {reason}' },
  'tool_config.antigravity_undeleted': { zh: '删除 Antigravity 凭据失败: {reason}', en: 'Could not delete the Antigravity credentials: {reason}' },
  'tool_config.antigravity_no_login': {
    zh: '还没有登录 Antigravity 账号，请先新建一个 Antigravity 会话并按提示完成 Google 授权',
    en: 'No Antigravity account is signed in yet: start an Antigravity session and finish the Google authorisation it asks for',
  },
  'tool_config.antigravity_bad_login': {
    zh: '当前 Antigravity 凭据结构异常或为空，请重新登录',
    en: 'The current Antigravity credentials are malformed or empty; sign in again',
  },
  'tool_config.grok_no_login': {
    zh: '还没有登录 Grok 账号（未找到 auth.json），请先在会话里执行 grok login',
    en: 'No Grok account is signed in yet (no auth.json): run grok login in a session first',
  },
  'tool_config.grok_bad_login': {
    zh: 'auth.json 里没有有效的登录凭据，请重新执行 grok login',
    en: 'auth.json holds no valid login; run grok login again',
  },
  'tool_config.endpoint_empty': { zh: '端点地址不能为空', en: 'The endpoint address must not be empty' },
  'tool_config.key_empty': { zh: 'API 密钥不能为空', en: 'The API key must not be empty' },
  'tool_config.pi_models_not_object': {
    zh: 'Pi 的 models.json 顶层不是对象，已中止写入',
    en: "Pi's models.json is not an object at the top, so nothing was written",
  },
  'tool_config.pi_providers_not_object': {
    zh: 'Pi 的 models.json 里 providers 不是对象，已中止写入',
    en: "providers in Pi's models.json is not an object, so nothing was written",
  },
  'tool_config.pi_provider_not_object': {
    zh: 'models.json 里 providers.{provider} 不是对象，已中止写入',
    en: 'providers.{provider} in models.json is not an object, so nothing was written',
  },
  'tool_config.provider_empty': { zh: 'provider 不能为空', en: 'The provider must not be empty' },
  'tool_config.endpoint_needs_url': { zh: '自定义端点必须填接口地址', en: 'A custom endpoint needs its address' },
  'tool_config.endpoint_needs_model': {
    zh: '自定义端点必须至少指定一个模型，否则 Pi 侧不会出现任何可用模型',
    en: 'A custom endpoint needs at least one model, or Pi offers none',
  },
  'tool_config.pi_no_login': {
    zh: 'auth.json 里没有 {provider} 的凭据，请先在终端里 /login',
    en: 'auth.json has no credentials for {provider}; run /login in a terminal first',
  },
  'tool_config.pi_provider_needed': {
    zh: '请填写 Pi 的 provider（如 openai / anthropic / deepseek）',
    en: "Enter Pi's provider (such as openai, anthropic or deepseek)",
  },
  'tool_config.kimi_no_login': {
    zh: '当前没有 Kimi 登录态（credentials 目录为空），请先在终端登录',
    en: 'Kimi is not signed in (the credentials folder is empty); sign in in a terminal first',
  },
  'tool_config.kimi_bad_snapshot': { zh: '登录态快照格式不正确', en: 'The login snapshot is malformed' },
  'tool_config.model_alias_empty': { zh: '模型别名不能为空', en: 'The model alias must not be empty' },
  'tool_config.bad_proxy': { zh: '代理配置无效: {reason}', en: 'The proxy setting is not valid: {reason}' },
  'tool_config.no_claude_login': {
    zh: '未找到 Claude 认证信息（settings.json 或 .credentials.json / Keychain）',
    en: 'No Claude credentials were found (settings.json, .credentials.json or the keyring)',
  },
  'tool_config.gateway_needs_url': { zh: '自定义网关必须填写 Base URL', en: 'A custom gateway needs its base URL' },
  'tool_config.gateway_needs_model': { zh: '自定义网关必须填写模型 id', en: 'A custom gateway needs a model id' },
  'tool_config.raw_not_object': {
    zh: '{file} 未保存：内容必须是 JSON 对象',
    en: '{file} was not saved: its content must be a JSON object',
  },
  'tool_config.raw_unparsed': { zh: '{file} 未保存：{reason}', en: '{file} was not saved: {reason}' },
  'tool_config.raw_bad_toml': {
    zh: '{file} 未保存：第 {line} 行第 {column} 列 TOML 语法错误',
    en: '{file} was not saved: TOML syntax error at line {line}, column {column}',
  },
  // The API settings read from and written into a tool's own files.
  'tool_config.file_unparsed': { zh: '解析 {file} 失败: {reason}', en: 'Could not parse {file}: {reason}' },
  'tool_config.not_object': { zh: '顶层不是 JSON 对象', en: 'the top level is not a JSON object' },
  'tool_config.providers_malformed': { zh: 'model_providers 格式错误', en: 'model_providers in config.toml is not a table' },
  'tool_config.provider_entry_malformed': {
    zh: 'model_providers section 格式错误',
    en: "The provider's entry under model_providers in config.toml is not a table",
  },
  'tool_config.pi_dir_uncreated': { zh: '创建 Pi 配置目录失败: {reason}', en: "Could not create Pi's settings folder: {reason}" },
  'tool_config.kimi_no_new_login': {
    zh: '没有检测到新的登录态，请确认已在终端里完成 kimi login',
    en: 'No new login was found; make sure kimi login finished in the terminal',
  },
  'tool_config.opencode_not_object': {
    zh: '解析 opencode.json 失败: 顶层不是 JSON 对象',
    en: 'Could not parse opencode.json: it is not a JSON object at the top',
  },
  'tool_config.credential_unread': { zh: '读取凭据文件 {file} 失败: {reason}', en: 'Could not read the credentials file {file}: {reason}' },
  'tool_config.credential_unwritten': { zh: '写入凭据文件 {file} 失败: {reason}', en: 'Could not write the credentials file {file}: {reason}' },
  'tool_config.login_unserialised': { zh: '序列化登录态失败: {reason}', en: 'Could not serialise the login: {reason}' },
  'tool_config.snapshot_unparsed': { zh: '登录态快照解析失败: {reason}', en: 'Could not read the login snapshot: {reason}' },
  'tool_config.remote_credentials_uncleared': {
    zh: '清理远端 credentials 目录失败 (exit={code}): {stderr}',
    en: 'Could not clear the credentials folder on the host (exit={code}): {stderr}',
  },
  'tool_config.credential_unserialised': { zh: '序列化凭据失败: {reason}', en: 'Could not serialise the credentials: {reason}' },
  'tool_config.backup_names_used': { zh: '{name} 的备份名已用尽', en: 'No backup name is left for {name}' },
  'tool_config.backup_unarchived': { zh: '归档已有备份失败（{path}）: {reason}', en: 'Could not archive the existing backup ({path}): {reason}' },
  'tool_config.remote_auth_unbacked': {
    zh: '备份远程 auth.json 失败 (exit={code}): {stderr}',
    en: 'Could not back up auth.json on the host (exit={code}): {stderr}',
  },
};
