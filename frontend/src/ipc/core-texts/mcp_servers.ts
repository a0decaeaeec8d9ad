// The tools' MCP server lists, one dialect per tool, and Pi's bridge (src/mcp_servers/). The
// tools' own words in {reason} stay as they said them.
import type { SaidTable } from '../core-texts';

export const mcpServers: SaidTable = {
  'mcp_servers.top_not_object': {
    zh: '{file} 顶层不是 JSON 对象，为免覆盖未作修改',
    en: 'The top level of {file} is not a JSON object, so nothing was changed rather than overwrite it',
  },
  'mcp_servers.not_array': {
    zh: '{what} 不是数组，为免覆盖未作修改',
    en: '{what} is not an array, so nothing was changed rather than overwrite it',
  },
  'mcp_servers.name_empty': { zh: '服务器名称不能为空', en: 'The server name must not be empty' },
  'mcp_servers.remote_needs_url': { zh: '远程 MCP 服务器必须填写 URL', en: 'A remote MCP server needs a URL' },
  'mcp_servers.scope_taken': {
    zh: '同作用域内已存在名为 {name} 的 MCP 服务器',
    en: 'An MCP server named {name} already exists in this scope',
  },
  'mcp_servers.server_name_empty': { zh: 'Server 名称不能为空', en: 'The server name must not be empty' },
  'mcp_servers.command_empty': { zh: '命令不能为空', en: 'The command must not be empty' },
  'mcp_servers.url_empty': { zh: 'URL 不能为空', en: 'The URL must not be empty' },
  'mcp_servers.not_found': { zh: '未找到 MCP 服务器 {name}', en: 'MCP server {name} was not found' },
  'mcp_servers.entry_not_object': { zh: '服务器条目不是对象', en: "The server's entry is not an object" },
  'mcp_servers.project_needed': { zh: '项目级 MCP 需要提供项目路径', en: 'A project-level MCP server needs the project path' },
  'mcp_servers.no_mcp_servers': { zh: '未找到 mcpServers 配置', en: 'No mcpServers setting was found' },
  'mcp_servers.not_object': {
    zh: '{what} 不是 JSON 对象，为免覆盖未作修改',
    en: '{what} is not a JSON object, so nothing was changed rather than overwrite it',
  },
  'mcp_servers.exists': { zh: 'Server "{name}" 已存在', en: 'Server "{name}" already exists' },
  'mcp_servers.missing': { zh: 'Server "{name}" 不存在', en: 'Server "{name}" does not exist' },
  'mcp_servers.not_toggleable': {
    zh: 'Server "{name}" 的配置不是 JSON 对象，无法禁用',
    en: 'The settings of server "{name}" are not a JSON object, so it cannot be turned off',
  },
  'mcp_servers.grok_list_unparsed': { zh: '解析 MCP 列表失败: {reason}', en: 'Could not read the MCP server list: {reason}' },
  'mcp_servers.grok_timed_out': {
    zh: '执行 grok mcp 超时（{seconds}s），已结束该进程',
    en: 'grok mcp timed out ({seconds}s) and was ended',
  },
  'mcp_servers.grok_unstarted': {
    zh: '执行 grok mcp 失败（是否已安装 Grok CLI？）: {reason}',
    en: 'Could not run grok mcp (is the Grok CLI installed?): {reason}',
  },
  'mcp_servers.grok_failed': { zh: 'grok mcp 执行失败: {reason}', en: 'grok mcp failed: {reason}' },
  'mcp_servers.grok_remote_failed': {
    zh: '远端 grok mcp 执行失败（exit={code}）: {reason}',
    en: 'grok mcp failed on the host (exit={code}): {reason}',
  },
  'mcp_servers.grok_option_like': {
    zh: '名称或地址不能以 - 开头: {value}',
    en: 'A name or address must not start with -: {value}',
  },
  'mcp_servers.grok_name_command_empty': { zh: '名称和命令不能为空', en: 'The name and the command must not be empty' },
  'mcp_servers.grok_name_url_empty': { zh: '名称和 URL 不能为空', en: 'The name and the URL must not be empty' },
  'mcp_servers.grok_name_empty': { zh: '名称不能为空', en: 'The name must not be empty' },
  'mcp_servers.no_codex_servers': { zh: '未找到 mcp_servers 配置', en: 'No mcp_servers setting was found' },
  'mcp_servers.codex_servers_bad': { zh: 'mcp_servers 格式错误', en: 'The mcp_servers setting is malformed' },
  'mcp_servers.pi_dir_uncreated': {
    zh: '创建 Pi 扩展目录失败: {reason}',
    en: "Could not create Pi's extensions folder: {reason}",
  },
  'mcp_servers.pi_script_unwritten': { zh: '写入桥接扩展失败: {reason}', en: 'Could not write the bridge extension: {reason}' },
  'mcp_servers.pi_bridge_unwritten': {
    zh: '写入桥接配置失败: {reason}',
    en: "Could not write the bridge's settings: {reason}",
  },
  'mcp_servers.pi_unparsed': {
    zh: 'Pi 的 MCP 配置格式有误，为避免覆盖已中止读取：{reason}（文件：{path}）',
    en: "Pi's MCP settings are malformed, so reading stopped rather than overwrite them: {reason} (file: {path})",
  },
  'mcp_servers.pi_name_chars': {
    zh: '服务器名称只能包含字母、数字、连字符和下划线',
    en: 'The server name may hold only letters, digits, hyphens and underscores',
  },
  'mcp_servers.pi_command_empty': { zh: 'stdio 类型必须填写启动命令', en: 'A stdio server needs its start command' },
  'mcp_servers.pi_type_unknown': { zh: '不支持的服务器类型: {type}', en: 'Unsupported server type: {type}' },
  'mcp_servers.pi_url_empty': { zh: 'http / sse 类型必须填写服务器地址', en: 'An http or sse server needs its address' },
  'mcp_servers.pi_url_scheme': {
    zh: '服务器地址需以 http:// 或 https:// 开头',
    en: 'The server address must start with http:// or https://',
  },
  'mcp_servers.pi_name_taken': { zh: '已存在同名服务器: {name}', en: 'A server with the same name already exists: {name}' },
  'mcp_servers.pi_missing': { zh: '未找到服务器: {name}', en: 'Server not found: {name}' },
  'mcp_servers.codebuddy_path_unresolved': {
    zh: '远端解析 CodeBuddy .mcp.json 路径失败',
    en: "Could not find CodeBuddy's .mcp.json on the host",
  },
  'mcp_servers.codebuddy_needs_project': {
    zh: 'CodeBuddy 的用户级 MCP 停用状态按项目记录，请先打开一个项目再操作',
    en: "CodeBuddy keeps a user-level server's off state per project; open a project first",
  },
  'mcp_servers.claude_project_needed': {
    zh: '项目级 Server 需要提供项目路径',
    en: 'A project-level server needs the project path',
  },
  'mcp_servers.no_projects': { zh: '未找到 projects 配置', en: 'No projects setting was found' },
  'mcp_servers.no_project': { zh: '未找到项目 "{path}"', en: 'Project "{path}" was not found' },
  'mcp_servers.disabled_not_array': {
    zh: 'disabledMcpServers 不是 JSON 数组，为免覆盖未作修改',
    en: 'disabledMcpServers is not a JSON array, so nothing was changed rather than overwrite it',
  },
  'mcp_servers.claude_needs_project': {
    zh: 'Claude Code 的禁用是按项目生效的，请在某个项目的会话里操作',
    en: 'Claude Code turns servers off per project; do this in a session of a project',
  },
  'mcp_servers.claude_builtin': {
    zh: '"{name}" 是 Claude Code 内置的服务器，开关走 enabledMcpServers（反向语义），本应用不代管',
    en: '"{name}" is built into Claude Code; it is switched through enabledMcpServers (the other way round), which this application does not manage',
  },
};
