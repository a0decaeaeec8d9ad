// Remote hosts: their records, connecting, the file panel and terminal on a host, installs there,
// the agent tools' sessions there (src/remote/). The host's own words in {reason} and {output}
// stay as it said them; remote git says git's texts (core-texts/git.ts).
import type { SaidTable } from '../core-texts';

export const remote: SaidTable = {
  'remote.not_connected': { zh: '远程主机未连接', en: 'The remote host is not connected' },
  'remote.connect_first': { zh: '远程主机未连接，请先连接', en: 'The remote host is not connected; connect it first' },
  'remote.host_unknown': { zh: 'Remote host {id} 不存在', en: 'Remote host {id} does not exist' },
  'remote.host_missing': { zh: '远程主机不存在: {id}', en: 'The remote host does not exist: {id}' },
  'remote.key_path_missing': {
    zh: 'key 认证缺少 private_key_path',
    en: 'Key authentication needs a private key file',
  },
  'remote.password_missing_saved': {
    zh: 'password 认证缺少 password 参数（且 OS Keychain 中没有记住的密码）',
    en: 'Password authentication needs a password (and none is remembered in the system keyring)',
  },
  'remote.password_missing': { zh: 'password 认证缺少 password', en: 'Password authentication needs a password' },
  'remote.unknown_auth_method': { zh: '未知 auth_method: {method}', en: 'Unknown authentication method: {method}' },
  'remote.bad_auth_method': { zh: '无效的 auth_method: {method}', en: 'Not a valid authentication method: {method}' },
  'remote.bad_fingerprint': { zh: '主机指纹格式不正确: {fingerprint}', en: 'Not a host key fingerprint: {fingerprint}' },
  'remote.bad_proxy_mode': { zh: '无效的代理模式: {mode}', en: 'Not a valid proxy mode: {mode}' },
  'remote.fingerprint_mismatch': {
    zh: '服务器指纹异常: {fingerprint}',
    en: "The server's fingerprint does not match: {fingerprint}",
  },
  'remote.path_not_absolute': {
    zh: '请填写远端的绝对路径（以 / 开头），当前填的是：{path}',
    en: 'Enter an absolute path on the host (starting with /); this is: {path}',
  },
  'remote.listing_unparsed': {
    zh: '未能解析远端目录（输出未含 __CWD__）：{detail}',
    en: "Could not read the host's folder listing (no __CWD__ in the output): {detail}",
  },
  'remote.dir_unreachable': {
    zh: '远程目录不可访问（exit={code}）: {reason}',
    en: 'The remote folder cannot be reached (exit={code}): {reason}',
  },
  'remote.dir_name_empty': { zh: '目录名不能为空', en: 'The folder name must not be empty' },
  'remote.dir_name_dots': { zh: '目录名禁止包含 ..', en: 'The folder name must not contain ..' },
  'remote.dir_name_slash': {
    zh: '目录名不能以 / 开头（请用绝对路径模式）',
    en: 'The folder name must not start with / (use the absolute path mode)',
  },
  'remote.mkdir_failed': { zh: '创建目录失败（exit={code}）: {reason}', en: 'Could not create the folder (exit={code}): {reason}' },
  'remote.mkdir_no_path': {
    zh: '创建成功但未返回路径: {output}',
    en: 'The folder was created but its path did not come back: {output}',
  },
  'remote.path_empty': { zh: '路径不能为空', en: 'The path must not be empty' },
  'remote.ensure_dir_failed': {
    zh: '创建远程目录失败（exit={code}）: {reason}',
    en: 'Could not create the remote folder (exit={code}): {reason}',
  },
  'remote.bad_picture_type': { zh: '不支持的图片类型: .{ext}', en: 'Unsupported picture type: .{ext}' },
  'remote.file_name_separator': { zh: '文件名不能包含路径分隔符', en: 'The file name must not contain a path separator' },
  'remote.create_file_failed': { zh: '新建文件失败: {reason}', en: 'Could not create the file: {reason}' },
  'remote.name_taken': { zh: '目标名称已存在', en: 'That name is already taken' },
  'remote.rename_failed': { zh: '改名失败: {reason}', en: 'Renaming failed: {reason}' },
  'remote.delete_refused': { zh: '拒绝删除危险路径', en: 'Refused to delete a dangerous path' },
  'remote.delete_failed': { zh: '删除失败: {reason}', en: 'Deleting failed: {reason}' },
  'remote.tmux_not_ours': {
    zh: "仅允许清理 'varnhold-' 前缀的 session（避免误伤）",
    en: "Only sessions whose names start with 'varnhold-' may be cleaned up (to spare the others)",
  },
  'remote.tmux_kill_failed': { zh: 'kill-session 失败:\n{output}', en: 'Ending the tmux session failed:\n{output}' },
  'remote.bad_variable': { zh: '环境变量名不合法: {name}', en: 'Not a valid environment variable name: {name}' },
  'remote.script_timed_out': {
    zh: '远端命令超时（{seconds}s）: {program} {args}',
    en: 'The command on the host timed out ({seconds}s): {program} {args}',
  },
  'remote.git_branch_create_failed': {
    zh: '创建分支 {name} 失败: {reason}',
    en: 'Could not create the branch {name}: {reason}',
  },
  'remote.git_branch_delete_failed': {
    zh: '删除分支 {name} 失败: {reason}',
    en: 'Could not delete the branch {name}: {reason}',
  },
  'remote.git_branch_rename_failed': { zh: '重命名分支失败: {reason}', en: 'Could not rename the branch: {reason}' },
  'remote.script_not_https': {
    zh: '官方安装脚本地址必须是 https：{url}',
    en: "The vendor's install script address must be https: {url}",
  },
  'remote.vendor_installed_at': { zh: '{tool} 已装到远端主机 —— {line}', en: '{tool} is installed on the host — {line}' },
  'remote.vendor_installed': { zh: '{tool} 已装到远端主机', en: '{tool} is installed on the host' },
  'remote.no_curl': {
    zh: '远程主机上没有 curl，无法执行官方安装脚本。请先在远端安装 curl 后重试。',
    en: "The host has no curl, so the vendor's install script cannot run. Install curl there and try again.",
  },
  'remote.script_failed': {
    zh: '{tool} 的安装脚本在远端主机上运行失败（exit={code}），没有安装。',
    en: 'The install script of {tool} failed on the host (exit={code}), so nothing was installed.',
  },
  'remote.opencode_latest_only': {
    zh: '远程的 opencode 是官方安装脚本装的（{program}），只能升到最新版、不支持指定版本。\n如需固定版本，请先在远程执行 `rm -rf ~/.opencode` 卸载，再回来安装。',
    en: "opencode on the host came from its vendor's install script ({program}): it can only go to the latest version, not a chosen one.\nTo pin a version, run `rm -rf ~/.opencode` on the host to remove it, then install again here.",
  },
  'remote.opencode_upgrade_failed': {
    zh: '远端主机上的 opencode upgrade 失败（exit={code}），没有升级。',
    en: 'opencode upgrade failed on the host (exit={code}), so nothing was upgraded.',
  },
  'remote.no_npm': {
    zh: '远程主机上找不到 npm（已在解析出的 PATH 中查过：{path}）。\n请先安装 Node.js + npm，或确认 npm 所在目录已写进 ~/.zshenv 等所有语境都会加载的配置里。',
    en: "npm was not found on the host (looked through the resolved PATH: {path}).\nInstall Node.js and npm first, or make sure npm's folder is set in a file every shell loads, such as ~/.zshenv.",
  },
  'remote.bad_node_version': { zh: '无效的 Node 版本号: {version}', en: 'Not a valid Node version: {version}' },
  'remote.bad_distro': {
    zh: '不支持的 distro_family: {family}。请手动在远程主机上安装 Node.js 20+。',
    en: 'Unsupported distribution family: {family}. Install Node.js 20+ on the host yourself.',
  },
  'remote.node_install_failed': {
    zh: 'Node.js 安装失败（exit={code}）。常见原因：apt 锁占用、网络无法访问 {server}、sudo 权限不足。',
    en: 'Installing Node.js failed (exit={code}). Common causes: the apt lock is held, {server} cannot be reached, or sudo is not allowed.',
  },
  'remote.bad_version': { zh: '无效的版本号: {version}', en: 'Not a valid version: {version}' },
  'remote.latest_only': {
    zh: '{tool} 由官方安装脚本安装，只能装最新版、不支持指定版本。',
    en: "{tool} is installed by its vendor's script, which installs only the latest version, not a chosen one.",
  },
  'remote.unknown_tool': {
    zh: '未知 tool_id: {tool}（既不是 npm 包、也没有官方安装脚本，无法远程安装）',
    en: 'Unknown tool: {tool} (neither an npm package nor a vendor install script, so it cannot be installed on a host)',
  },
  'remote.env_unknown': {
    zh: '远程环境探测失败，无法确定 npm 位置',
    en: "Probing the host's environment failed, so npm cannot be located",
  },
  'remote.no_sqlite_antigravity': {
    zh: '远端缺少 sqlite3 与 python3，读不出 Antigravity 会话的工作区归属（装其一即可）',
    en: "The host has neither sqlite3 nor python3, so the Antigravity sessions' workspaces cannot be read (either one is enough)",
  },
  'remote.no_sqlite_opencode': {
    zh: '远端缺少 sqlite3 与 python3，读不了 OpenCode 的会话库（装其一即可）',
    en: "The host has neither sqlite3 nor python3, so OpenCode's session database cannot be read (either one is enough)",
  },
  'remote.upload_duplicate': {
    zh: '同一批上传中有重名文件：{name}（会写到同一个目标）',
    en: 'Two files in one upload have the same name: {name} (they would go to the same target)',
  },
  'remote.step_timed_out': { zh: '远端{step}超时（{seconds}s）', en: 'Timed out on the host: {step} ({seconds}s)' },
  'remote.export_timed_out': { zh: '远端批量 export 超时', en: 'The batch export on the host timed out' },
  'remote.bad_session_id': { zh: '非法的会话 ID: {id}', en: 'Not a valid session id: {id}' },
  'remote.codex_scan_timed_out': { zh: '远端扫描 Codex rollout 超时', en: 'Scanning the Codex rollouts on the host timed out' },
  'remote.grok_scan_timed_out': { zh: '远端扫描 Grok 会话超时', en: 'Scanning the Grok sessions on the host timed out' },
  'remote.kimi_index_timed_out': { zh: '远端读取 Kimi 索引超时', en: 'Reading the Kimi index on the host timed out' },
  'remote.codex_read_timed_out': { zh: '远端读取 Codex rollout 超时', en: 'Reading the Codex rollout on the host timed out' },
  'remote.grok_read_timed_out': { zh: '远端读取 Grok 会话超时', en: 'Reading the Grok session on the host timed out' },
  'remote.kimi_read_timed_out': { zh: '远端读取 Kimi 会话超时', en: 'Reading the Kimi session on the host timed out' },
  'remote.codex_find_timed_out': { zh: '远端查找 Codex rollout 超时', en: 'Looking for the Codex rollout on the host timed out' },
  'remote.grok_find_timed_out': { zh: '远端查找 Grok 会话超时', en: 'Looking for the Grok session on the host timed out' },
  'remote.kimi_find_timed_out': { zh: '远端查找 Kimi 会话超时', en: 'Looking for the Kimi session on the host timed out' },
  'remote.step.scan_codebuddy': { zh: '扫描 CodeBuddy 会话', en: 'scanning the CodeBuddy sessions' },
  'remote.step.scan_pi': { zh: '扫描 Pi 会话', en: 'scanning the Pi sessions' },
  'remote.step.scan_gemini': { zh: '扫描 Gemini 会话', en: 'scanning the Gemini sessions' },
  'remote.step.scan_antigravity': { zh: '扫描 Antigravity 会话', en: 'scanning the Antigravity sessions' },
  'remote.step.read_antigravity': { zh: '读取 Antigravity 会话', en: 'reading the Antigravity session' },
  'remote.step.read_codebuddy': { zh: '读取 CodeBuddy 会话', en: 'reading the CodeBuddy session' },
  'remote.step.read_pi': { zh: '读取 Pi 会话', en: 'reading the Pi session' },
  'remote.step.read_gemini': { zh: '读取 Gemini 会话', en: 'reading the Gemini session' },
  'remote.step.find_codebuddy': { zh: '查找 CodeBuddy 会话', en: 'looking for the CodeBuddy session' },
  'remote.step.find_pi': { zh: '查找 Pi 会话', en: 'looking for the Pi session' },
  'remote.step.find_gemini': { zh: '查找 Gemini 会话', en: 'looking for the Gemini session' },
  'remote.step.find_antigravity': { zh: '查找 Antigravity 会话', en: 'looking for the Antigravity session' },
  'remote.terminal_unknown': { zh: '远程终端 {id} 不存在（可能已关闭）', en: 'There is no remote terminal {id} (it may have closed)' },
  'remote.host_not_connected': { zh: '远程主机 {host} 尚未连接', en: 'The remote host {host} is not connected yet' },
};
