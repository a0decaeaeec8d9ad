// The other instances of this machine whose profiles can be imported (src/accounts/).
import type { SaidTable } from '../core-texts';

export const accounts: SaidTable = {
  'accounts.oauth_refresh_expired_remote': {
    zh: '[OAUTH_REFRESH_EXPIRED] 该账号的登录凭据按记录已于 {time} 过期。继续切换会用这份凭据覆盖远端主机上当前的登录态，若它真的失效了，远端 CLI 会要求重新登录。可以直接强制切换试试（很多时候仍然可用），不行再用「添加账号」在该主机上重新登录这个账号（登录后会自动更新此档案）。',
    en: '[OAUTH_REFRESH_EXPIRED] The login of this account is recorded as expired since {time}. Switching writes it over the login on the remote host; if it really is spent, the CLI there will ask you to log in again. It often still works, so try it; if not, log this account in again on that host with "Add account" (the profile is then updated).',
  },
  'accounts.instance_numbered': { zh: '实例 {n}', en: 'Instance {n}' },
  'accounts.instance_default': { zh: '默认实例', en: 'Default instance' },
  'accounts.instance_dev': { zh: '[开发] {label}', en: '[development] {label}' },
  'accounts.codex_no_new_login': {
    zh: '尚未检测到新登录的凭证（请在终端里完成 codex login）',
    en: 'No new login was found yet (finish codex login in the terminal)',
  },
  'accounts.codex_not_logged_in': {
    zh: '当前未登录 Codex 账号（auth.json 不存在）',
    en: 'No Codex account is logged in (there is no auth.json)',
  },
  'accounts.claude_no_new_login': {
    zh: '尚未检测到新登录的凭证（请在内置终端完成 claude /login）',
    en: 'No new login was found yet (finish claude /login in the built-in terminal)',
  },
  'accounts.codex_not_oauth_import': {
    zh: '当前 auth.json 不是 OAuth 模式（缺少 tokens.id_token），无法导入为账号档案',
    en: 'The current auth.json is not an OAuth login (it has no tokens.id_token), so it cannot be imported as an account',
  },
  'accounts.codex_not_oauth_save': {
    zh: '当前 auth.json 不是 OAuth 模式（缺少 tokens.id_token），无法保存为账号档案',
    en: 'The current auth.json is not an OAuth login (it has no tokens.id_token), so it cannot be saved as an account',
  },
  'accounts.codex_backup_failed': {
    zh: '备份当前账号失败，已中止（凭据未改动）: {reason}',
    en: 'Could not back up the current account, so nothing was done (the credentials are unchanged): {reason}',
  },
  'accounts.snapshot_missing': { zh: '快照文件不存在', en: 'The snapshot file does not exist' },
  'accounts.remote_claude_json_not_object': {
    zh: '远端 ~/.claude.json 顶层不是 JSON 对象，拒绝覆盖',
    en: 'The host\'s ~/.claude.json is not a JSON object at the top, so it is left as it is',
  },
  'accounts.import_from_self': { zh: '不能从当前实例导入', en: 'Cannot import from the running instance itself' },
  'accounts.source_claude_not_logged_in': {
    zh: '读取源 Claude OAuth 凭证失败：源实例未登录 OAuth 账号',
    en: 'Could not read the Claude OAuth login of the other instance: it is not logged in with OAuth',
  },
  'accounts.source_claude_not_oauth': { zh: '源 Claude 当前凭证不是 OAuth 模式', en: 'The other instance\'s Claude login is not OAuth' },
  'accounts.source_codex_not_oauth': { zh: '源 Codex 当前凭证不是 OAuth 模式', en: 'The other instance\'s Codex login is not OAuth' },
  'accounts.source_codex_unread': {
    zh: '读取源 Codex auth.json 失败: {reason}',
    en: 'Could not read the other instance\'s Codex auth.json: {reason}',
  },
  'accounts.source_profile_missing': { zh: '源档案不存在: {id}', en: 'The profile does not exist in the other instance: {id}' },
  'accounts.import_unknown': { zh: '未知导入项: {id}', en: 'Unknown item to import: {id}' },
  'accounts.claude_oauth_malformed': { zh: 'Claude OAuth 档案格式不正确', en: 'The Claude OAuth profile is malformed' },
  'accounts.codex_oauth_malformed': { zh: 'Codex OAuth 档案格式不正确', en: 'The Codex OAuth profile is malformed' },
  'accounts.source_db_unopened': { zh: '打开源实例数据库失败: {reason}', en: 'Could not open the other instance\'s database: {reason}' },
  'accounts.source_profiles_unread': {
    zh: '读取源实例 api_profiles 失败: {reason}',
    en: 'Could not read the other instance\'s profiles: {reason}',
  },
  'accounts.profile_unsaved': { zh: '入库后无法查询到新档案', en: 'The new profile was not found after it was saved' },
  'accounts.vault_lock_timeout': {
    zh: '等待共享凭据库写锁超时（另一个实例正在写入）',
    en: 'Timed out waiting to write the shared credential store (another instance is writing it)',
  },
  'accounts.unsealed_refused': {
    zh: '敏感信息无法加密，已拒绝以明文保存: {reason}',
    en: 'The secret could not be encrypted, so it was not stored in plain text: {reason}',
  },
  'accounts.interrupted_login_unrestored': {
    zh: '还原上次中断的登录凭据失败: {reason}',
    en: 'Could not restore the credentials of the login that was interrupted last time: {reason}',
  },
  'accounts.login_unstashed': { zh: '暂存当前登录凭据失败: {reason}', en: 'Could not set the current login aside: {reason}' },
  'accounts.new_login_uncleared': { zh: '清理本次登录凭据失败: {reason}', en: 'Could not clear this login\'s credentials: {reason}' },
  'accounts.old_login_unrestored': { zh: '还原原账号凭据失败: {reason}', en: 'Could not restore the former account\'s credentials: {reason}' },
  'accounts.login_unmoved': { zh: '挪走当前登录态失败: {reason}', en: 'Could not move the current login aside: {reason}' },
  'accounts.login_unrestored': { zh: '还原登录态失败: {reason}', en: 'Could not restore the login: {reason}' },
  'accounts.credentials_json_unparsed': { zh: '凭据 JSON 解析失败: {reason}', en: 'Could not parse the credentials\' JSON: {reason}' },
  'accounts.credentials_unparsed': { zh: '凭据解析失败: {reason}', en: 'Could not read the credentials: {reason}' },
  'accounts.backup_unparsed': { zh: '备份解析失败: {reason}', en: 'Could not read the backup: {reason}' },
  'accounts.oauth_not_json': {
    zh: 'OAuth 凭证格式错误（不是合法 JSON）: {reason}',
    en: 'The OAuth credentials are malformed (not valid JSON): {reason}',
  },
  'accounts.imported_unread': { zh: '导入 OAuth 档案后无法查询到记录', en: 'The OAuth profile was imported but cannot be read back' },
  'accounts.remote_credentials_unread': { zh: '读取远程凭证失败: {reason}', en: 'Could not read the host\'s credentials: {reason}' },
  'accounts.remote_new_credentials_unread': { zh: '读取远程新凭证失败: {reason}', en: 'Could not read the host\'s new credentials: {reason}' },
  'accounts.claude_json_no_parent': { zh: '无法定位 .claude.json 父目录', en: 'The folder of .claude.json cannot be found' },
  'accounts.config_dir_uncreated': { zh: '创建配置目录失败: {reason}', en: 'Could not create the settings folder: {reason}' },
  'accounts.claude_credentials_unbacked': {
    zh: '备份当前 Claude 凭证失败: {reason}',
    en: 'Could not back up Claude\'s current credentials: {reason}',
  },
  'accounts.claude_login_uncleared': {
    zh: '清空本机 Claude 登录态失败: {reason}',
    en: 'Could not clear Claude\'s login on this machine: {reason}',
  },
  'accounts.login_credentials_uncleared': { zh: '清除本次登录的凭证失败: {reason}', en: 'Could not clear this login\'s credentials: {reason}' },
  'accounts.oauth_unbacked': { zh: '备份 OAuth 凭证失败: {reason}', en: 'Could not back up the OAuth credentials: {reason}' },
  'accounts.oauth_unrestored': { zh: '恢复 OAuth 凭证失败: {reason}', en: 'Could not restore the OAuth credentials: {reason}' },
  'accounts.credentials_not_json': { zh: '凭证不是合法 JSON: {reason}', en: 'The credentials are not valid JSON: {reason}' },
  'accounts.master_key_unopened': { zh: '无法打开主密钥文件: {cause}', en: 'Could not open the master key file: {cause}' },
  'accounts.master_key_unread': { zh: '主密钥文件读取失败: {cause}', en: 'Could not read the master key file: {cause}' },
  'accounts.master_key_length': {
    zh: '主密钥文件长度异常：期望 {expected} 字节，实际 {actual}',
    en: 'The master key file has the wrong length: {expected} bytes expected, {actual} found',
  },
  'accounts.master_key_folder': { zh: '创建主密钥父目录失败: {cause}', en: 'Could not create the master key\'s folder: {cause}' },
  'accounts.master_key_race': {
    zh: '另一进程已创建主密钥，建议重试',
    en: 'Another process has just created the master key; try again',
  },
  'accounts.master_key_uncreated': { zh: '创建主密钥文件失败: {cause}', en: 'Could not create the master key file: {cause}' },
  'accounts.master_key_unwritten': { zh: '写入主密钥失败: {cause}', en: 'Could not write the master key: {cause}' },
  'accounts.no_random': { zh: '系统随机数不可用', en: 'the system\'s random numbers are not available' },
  'accounts.random_failed': { zh: '随机数生成失败: {cause}', en: 'Could not make random numbers: {cause}' },
  'accounts.plaintext_too_long': { zh: '明文超过 AES-GCM 的长度上限', en: 'The text is longer than AES-GCM can encrypt' },
  'accounts.crypto_not_ready': { zh: 'local_crypto 未初始化', en: 'Local encryption is not set up yet' },
  'accounts.vault_not_ready': { zh: '凭据共享库未初始化', en: 'The shared credential store is not set up yet' },
  'accounts.vault_unmoved': {
    zh: '移走无法读取的共享库失败: {cause}',
    en: 'Could not move the unreadable shared credential store aside: {cause}',
  },
  'accounts.vault_temp_unwritten': {
    zh: '写共享库临时文件失败: {cause}',
    en: 'Could not write the shared credential store\'s temporary file: {cause}',
  },
  'accounts.vault_uncommitted': { zh: '提交共享库失败: {cause}', en: 'Could not put the new shared credential store in place: {cause}' },
  'accounts.vault_lock_failed': { zh: '获取共享库写锁失败: {cause}', en: 'Could not lock the shared credential store for writing: {cause}' },
  'accounts.credentials_unserialised': { zh: '序列化凭证失败: {reason}', en: 'Could not serialise the credentials: {reason}' },
  'accounts.snapshot_failed': { zh: '快照 {file} 失败: {reason}', en: 'Could not take a copy of {file}: {reason}' },
  'accounts.remote_credentials_unarchived': {
    zh: '归档远端原凭据失败 (exit={code}): {stderr}',
    en: 'Could not archive the host\'s current credentials (exit={code}): {stderr}',
  },
  'accounts.remote_credentials_unwritten': {
    zh: '写入远端 .credentials.json 失败: {reason}',
    en: 'Could not write .credentials.json on the host: {reason}',
  },
  'accounts.old_file_unarchived': { zh: '归档历史 {file} 失败: {reason}', en: 'Could not archive the old {file}: {reason}' },
  'accounts.source_oauth_undecrypted': {
    zh: '解密源 OAuth 档案失败: {reason}',
    en: 'Could not decrypt the other instance\'s OAuth profile: {reason}',
  },
};
