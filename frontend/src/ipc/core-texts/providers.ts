// The agent tools: unknown tools, their session stores, Codex's app-server probes, installs by npm
// and by the vendors' scripts (src/providers/). npm's, the scripts' and the tools' own words in
// {reason} and {output} stay as they said them.
import type { SaidTable } from '../core-texts';

export const providers: SaidTable = {
  'providers.unknown_provider': { zh: '未知的 Provider: {id}', en: 'Unknown tool: {id}' },
  'providers.unknown_tool': { zh: '未知的工具: {id}', en: 'Unknown tool: {id}' },
  'providers.unknown_tool_named': { zh: '未知工具: {id}', en: 'Unknown tool: {id}' },
  'providers.unknown_tool_bare': { zh: '未知工具', en: 'Unknown tool' },
  'providers.no_messages': { zh: '会话中没有消息', en: 'The session has no messages' },
  'providers.no_transcript': { zh: '未找到会话 JSONL 文件', en: "The session's JSONL file was not found" },
  'providers.base64_failed': { zh: '{field} base64 解码失败：{reason}', en: '{field}: base64 decoding failed: {reason}' },
  'providers.not_utf8': {
    zh: '{field} 不是合法 UTF-8 文本：invalid utf-8 sequence at byte {offset}',
    en: '{field} is not valid UTF-8 text: invalid UTF-8 sequence at byte {offset}',
  },
  'providers.grok_session_missing': { zh: "Grok 会话 '{id}' 未找到", en: "Grok session '{id}' not found" },
  'providers.codex_session_missing': { zh: "Codex 会话 '{id}' 未找到", en: "Codex session '{id}' not found" },
  'providers.gemini_session_missing': { zh: "Gemini 会话 '{id}' 未找到", en: "Gemini session '{id}' not found" },
  'providers.gemini_session_unparsed': {
    zh: 'Gemini 会话文件解析失败: {path}',
    en: 'The Gemini session file could not be parsed: {path}',
  },
  'providers.nothing_to_export': {
    zh: '会话 {id} 没有可导出的对话内容',
    en: 'Session {id} has no conversation to export',
  },
  'providers.antigravity_nothing_to_export': {
    zh: 'Antigravity 会话 {id} 没有可导出的消息',
    en: 'Antigravity session {id} has no messages to export',
  },
  'providers.kimi_clone_exists': { zh: '目标会话目录已存在: {id}', en: "The target session's folder already exists: {id}" },
  'providers.opencode_db_missing': { zh: 'OpenCode 数据库未找到: {path}', en: "OpenCode's database was not found: {path}" },
  'providers.opencode_db_unopened': { zh: '无法打开 OpenCode 数据库: {reason}', en: "OpenCode's database cannot be opened: {reason}" },
  'providers.no_home': { zh: '无法获取用户主目录', en: "The user's home folder cannot be found" },
  'providers.sessions_unsupported': { zh: '{tool} 的会话读取尚未支持', en: "{tool}'s sessions cannot be read yet" },
  'providers.app_server_unread': {
    zh: '读 app-server 输出失败: {reason}',
    en: "Could not read the app-server's output: {reason}",
  },
  'providers.app_server_timed_out': {
    zh: 'app-server {method} 请求超时（{seconds}s）',
    en: "The app-server's {method} request timed out ({seconds}s)",
  },
  'providers.app_server_hello_unwritten': { zh: '写 initialize 失败: {reason}', en: 'Could not send initialize: {reason}' },
  'providers.app_server_no_hello': {
    zh: 'app-server 未完成 initialize 握手',
    en: 'The app-server did not finish the initialize handshake',
  },
  'providers.app_server_request_unwritten': {
    zh: '写 {method} 请求失败: {reason}',
    en: 'Could not send the {method} request: {reason}',
  },
  'providers.app_server_no_answer': { zh: 'app-server 未返回 {method} 响应', en: 'The app-server gave no {method} answer' },
  'providers.unknown_error': { zh: '未知错误', en: 'unknown error' },
  'providers.app_server_refused': {
    zh: 'app-server 拒绝 {method} 请求: {reason}',
    en: 'The app-server refused the {method} request: {reason}',
  },
  'providers.app_server_no_result': {
    zh: 'app-server 的 {method} 响应缺 result',
    en: "The app-server's {method} answer has no result",
  },
  'providers.app_server_no_stdin': { zh: '无法获取 app-server stdin', en: "Could not make the app-server's standard input" },
  'providers.app_server_no_stdout': { zh: '无法获取 app-server stdout', en: "Could not make the app-server's standard output" },
  'providers.app_server_unstarted': {
    zh: '启动 codex app-server 失败: {reason}',
    en: 'Could not start codex app-server: {reason}',
  },
  'providers.reset_credit_remote': {
    zh: '远程主机暂不支持使用额度重置券，请在该主机本机的 Codex 里操作',
    en: "Reset credits cannot be used for a remote host yet; use them in the host's own Codex",
  },
  'providers.no_rate_snapshot': {
    zh: 'app-server 响应里没有可用的额度快照',
    en: "The app-server's answer has no usable rate-limit snapshot",
  },
  'providers.no_rate_windows': {
    zh: 'app-server 返回的快照里没有任何窗口',
    en: 'The snapshot the app-server returned has no windows',
  },
  'providers.bad_version': { zh: '无效的版本号: {version}', en: 'Not a valid version: {version}' },
  'providers.version_probe_failed': { zh: '检测版本失败: {reason}', en: 'Checking the version failed: {reason}' },
  'providers.version_check_failed': { zh: '版本检测失败', en: 'The version check failed' },
  'providers.killed_by_signal': { zh: '被信号 {signal} 终止', en: 'Ended by signal {signal}' },
  'providers.exit_code': { zh: '退出码 {code}', en: 'Exit code {code}' },
  'providers.npm_unstarted': { zh: '执行 npm 失败: {reason}', en: 'Running npm failed: {reason}' },
  'providers.npm_view_failed': { zh: 'npm view 失败: {reason}', en: 'npm view failed: {reason}' },
  'providers.npm_registry_named': {
    zh: '{failure}\n（npm 源: {registry}；可在设置 {key} 中更换）',
    en: '{failure}\n(npm registry: {registry}; change it in the setting {key})',
  },
  'providers.versions_unparsed': { zh: '解析版本列表失败: {reason}', en: 'Could not read the version list: {reason}' },
  'providers.registry_unusable': { zh: 'npm 镜像地址不可用: {reason}', en: 'The npm registry address cannot be used: {reason}' },
  'providers.no_npm': {
    zh: '找不到 npm，已中止安装。\n请先安装 Node.js + npm；若已经装过，多半是 npm 所在目录没有写进 ~/.bashrc / ~/.zshrc 等登录时会加载的配置里（Homebrew 用户尤其常见），补上之后重启 Tarnlex 再试。',
    en: "npm was not found, so the install stopped.\nInstall Node.js and npm first. If they are installed, npm's folder is most likely missing from a file loaded at login, such as ~/.bashrc or ~/.zshrc (common with Homebrew); add it, restart Tarnlex and try again.",
  },
  'providers.opencode_latest_only': {
    zh: '当前的 opencode 是官方安装脚本装的（{program}），只能升到最新版、不支持指定版本。\n如需固定版本，请先删除 ~/.opencode 卸载它，再回来安装。',
    en: "The installed opencode came from its vendor's install script ({program}): it can only go to the latest version, not a chosen one.\nTo pin a version, delete ~/.opencode to remove it, then install again here.",
  },
  'providers.installed': { zh: '安装成功: {spec}', en: 'Installed: {spec}' },
  'providers.earlier_version_removed': {
    zh: '{reason}中断的安装摘除了原有版本，恢复的经过见日志。',
    en: '{reason} The interrupted install removed the earlier version; the log says how restoring it went.',
  },
  'providers.npm_not_found': { zh: '镜像源 {registry} 里找不到 {spec}，没有安装。', en: 'The registry {registry} has no {spec}, so nothing was installed.' },
  'providers.npm_no_version': { zh: '镜像源 {registry} 里没有 {spec} 这个版本，没有安装。', en: 'The registry {registry} has no version {spec}, so nothing was installed.' },
  'providers.npm_unreachable': { zh: '连不上镜像源 {registry}，{spec} 没有安装。', en: 'The registry {registry} could not be reached, so {spec} was not installed.' },
  'providers.npm_certificate': { zh: '镜像源 {registry} 的证书不受信任，{spec} 没有安装。', en: "The certificate of the registry {registry} is not trusted, so {spec} was not installed." },
  'providers.npm_no_permission_at': { zh: 'npm 没有写入 {path} 的权限，{spec} 没有安装。', en: 'npm may not write to {path}, so {spec} was not installed.' },
  'providers.npm_no_permission': { zh: 'npm 没有写入其安装目录的权限，{spec} 没有安装。', en: 'npm may not write to its install folder, so {spec} was not installed.' },
  'providers.npm_refused': { zh: '镜像源 {registry} 拒绝提供 {spec}（{code}），没有安装。', en: 'The registry {registry} refused to hand out {spec} ({code}), so nothing was installed.' },
  'providers.npm_integrity': { zh: '下载的 {spec} 与其校验值不符，没有安装。', en: 'The download of {spec} does not match its checksum, so nothing was installed.' },
  'providers.npm_disk_full': { zh: '磁盘已满，{spec} 没有安装。', en: 'The disk is full, so {spec} was not installed.' },
  'providers.npm_script_failed': { zh: '{spec} 自带的安装脚本运行失败，没有安装。', en: "The set-up script that comes with {spec} failed, so it was not installed." },
  'providers.npm_failed_code': { zh: 'npm 没能安装 {spec}（npm 的错误代码 {code}）。', en: "npm could not install {spec} (npm's error code {code})." },
  'providers.npm_failed': { zh: 'npm 没能安装 {spec}。', en: 'npm could not install {spec}.' },
  'providers.script_failed': { zh: '{product} 的安装脚本运行失败，没有安装。', en: 'The install script of {product} failed, so it was not installed.' },
  'providers.grok_proxy_hint': {
    zh: '{reason}若是连不上 {host}，请到 Grok 设置打开「走代理」后重试。',
    en: '{reason} If {host} cannot be reached, turn on the proxy in the Grok settings and try again.',
  },
  'providers.opencode_upgraded': { zh: 'opencode 已升级到 {version}', en: 'opencode upgraded to {version}' },
  'providers.opencode_upgrade_failed': { zh: 'opencode upgrade 失败: {output}', en: 'opencode upgrade failed: {output}' },
  'providers.npm_prefix_failed': { zh: '获取 npm 全局路径失败', en: "Could not read npm's global folder" },
  'providers.script_unreachable': {
    zh: '下载安装脚本失败（无法连接 {host}）: {reason}',
    en: 'Downloading the install script failed (cannot reach {host}): {reason}',
  },
  'providers.script_download_failed': { zh: '下载安装脚本失败: {reason}', en: 'Downloading the install script failed: {reason}' },
  'providers.no_temp_dir': {
    zh: '启动子进程失败: 无法创建临时目录',
    en: 'Could not start the child process: no temporary folder could be made',
  },
  'providers.node_too_old_line': {
    zh: '本机 Node.js {node} 太旧：{package} 要求 node {range}。请先升级 Node.js（例如 nvm install {major}），再重新安装。',
    en: 'The local Node.js {node} is too old: {package} needs node {range}. Upgrade Node.js first (for example nvm install {major}), then install again.',
  },
  'providers.opencode_by_script': {
    zh: '检测到 opencode 由官方安装脚本安装（{program}），改走 `opencode upgrade`，避免 npm 再装出第二份导致版本显示错乱。',
    en: 'opencode was installed by its own install script ({program}), so `opencode upgrade` is used instead; npm would install a second copy and confuse the version shown.',
  },
  'providers.upgrade_done': { zh: '升级完成!', en: 'Upgraded!' },
  'providers.upgrade_failed_line': { zh: '升级失败', en: 'The upgrade failed' },
  'providers.restoring': {
    zh: '安装被中断，且原有的 {tool} 已被 npm 摘除（{program} 现在不存在）。正在尝试装回原版本...',
    en: 'The install was interrupted and npm has removed the previous {tool} ({program} no longer exists). Trying to put the previous version back...',
  },
  'providers.restored': { zh: '已恢复到 {spec}', en: 'Put back: {spec}' },
  'providers.restore_failed': {
    zh: '自动恢复失败：{reason}\n请手动执行：npm install -g --registry {registry} {spec}',
    en: 'Putting it back failed: {reason}\nRun by hand: npm install -g --registry {registry} {spec}',
  },
  'providers.install_prefix': { zh: '将安装到前缀: {prefix}', en: 'Installing under the prefix: {prefix}' },
  'providers.no_prefix': {
    zh: '未能确定 npm 全局前缀（npm prefix -g 无输出）',
    en: "npm's global prefix is unknown (npm prefix -g printed nothing)",
  },
  'providers.installed_now_version': { zh: '当前已安装: {program} ({version})', en: 'Installed now: {program} ({version})' },
  'providers.installed_now': { zh: '当前已安装: {program}', en: 'Installed now: {program}' },
  'providers.not_installed_now': { zh: '当前未检测到该工具（按全新安装处理）', en: 'The tool is not installed now (a fresh install)' },
  'providers.installing': { zh: '正在安装 {what} ...', en: 'Installing {what} ...' },
  'providers.install_stopped_line': { zh: '安装已停止', en: 'The install was stopped' },
  'providers.retry_force': {
    zh: '检测到残留文件/链接冲突，正在用 --force 重试...',
    en: 'Leftover files or links are in the way; trying again with --force...',
  },
  'providers.no_force_retry': {
    zh: '该错误重试 --force 无济于事（多为网络或版本不存在），已跳过重试以免波及现有版本',
    en: '--force would not help with this error (mostly the network, or a version that does not exist), so it was not tried, to leave the installed version alone',
  },
  'providers.two_copies': {
    zh: '注意：新版本装在 {new}，原有的在 {old} —— 机器上现在有两份，实际生效的取决于 PATH 顺序，建议卸载其中一份。',
    en: 'Note: the new version is at {new} and the previous one at {old}. There are two copies now and PATH decides which one runs; uninstall one of them.',
  },
  'providers.not_on_path': {
    zh: '注意：npm 报告安装成功，但 PATH 里仍找不到该命令，可能装到了不在 PATH 中的前缀。',
    en: 'Note: npm reports success but the command is still not on PATH; it may have gone under a prefix that is not on PATH.',
  },
  'providers.cannot_run_line': { zh: '已安装，但无法运行: {reason}', en: 'Installed, but it cannot run: {reason}' },
  'providers.install_done': { zh: '安装完成!', en: 'Installed!' },
  'providers.install_failed_line': { zh: '安装失败', en: 'The install failed' },
  'providers.retry_force_after_failure': {
    zh: '安装失败，正在使用 --force 重试...',
    en: 'The install failed; trying again with --force...',
  },
  'providers.script_via_proxy': {
    zh: '已开启「走代理」，安装脚本将通过代理 {host}:{port} 下载',
    en: '"Use the proxy" is on: the install script is downloaded through the proxy {host}:{port}',
  },
  'providers.script_done': {
    zh: '安装完成！若未自动识别，请点「重新检测」。',
    en: 'Installed! If it is not found by itself, press "Detect again".',
  },
  'providers.script_installed': { zh: '{product} 安装完成', en: '{product} is installed' },
  'providers.antigravity_unreachable_line': {
    zh: '安装失败：连不上 {host}（该域名在国内通常需要代理）。请在「设置 → Antigravity」里打开「走代理」并确认代理地址后重试。',
    en: 'The install failed: {host} cannot be reached (it usually needs a proxy in mainland China). Turn on the proxy in Settings → Antigravity, check its address and try again.',
  },
  'providers.home_missing': { zh: '找不到用户主目录', en: 'The user\'s home folder cannot be found' },
  'providers.statusline_context_unserialised': {
    zh: '序列化状态栏上下文失败: {reason}',
    en: 'Could not serialise the status line\'s context: {reason}',
  },
  'providers.statusline_context_unwritten': { zh: '写入状态栏上下文失败: {reason}', en: 'Could not write the status line\'s context: {reason}' },
  'providers.statusline_stamp_unserialised': {
    zh: '序列化部署指纹失败: {reason}',
    en: 'Could not serialise the status line script\'s fingerprint: {reason}',
  },
  'providers.statusline_stamp_unwritten': {
    zh: '写入部署指纹失败: {reason}',
    en: 'Could not write the status line script\'s fingerprint: {reason}',
  },
  'providers.statusline_script_unwritten': { zh: '写入脚本文件失败: {reason}', en: 'Could not write the script file: {reason}' },
  'providers.rollout_no_folder': { zh: '原 rollout 文件无父目录', en: 'The original session file has no folder' },
  'providers.rollout_no_meta': { zh: 'JSONL 文件中未找到 session_meta', en: 'The session file has no session_meta line' },
};
