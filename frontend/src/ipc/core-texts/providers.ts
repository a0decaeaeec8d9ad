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
  'providers.install_failed': { zh: '安装失败: {output}', en: 'The install failed: {output}' },
  'providers.install_failed_restored': {
    zh: '安装失败: {output}\n（原有版本已被中断的安装摘除，恢复结果见上方日志）',
    en: 'The install failed: {output}\n(The interrupted install removed the earlier version; the log above shows how restoring it went)',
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
  'providers.grok_install_failed': {
    zh: '安装失败: {output}（若因网络无法连接 {host}，请到 Grok 设置打开「走代理」后重试）',
    en: 'The install failed: {output} (if {host} cannot be reached, turn on the proxy in the Grok settings and try again)',
  },
  'providers.antigravity_unreachable': {
    zh: '安装失败：连不上 {host}（该域名在国内通常需要代理）。请在「设置 → Antigravity」里打开「走代理」并确认代理地址后重试。\n原始错误: {output}',
    en: 'The install failed: {host} cannot be reached (it usually needs a proxy in mainland China). Turn on the proxy in Settings → Antigravity, check its address and try again.\nThe original error: {output}',
  },
};
