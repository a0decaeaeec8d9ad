// The MCP endpoint's self-check and probe (src/mcp_host/self_check.cpp, src/mcp_host/probe.cpp).
import type { SaidTable } from '../core-texts';

export const mcp: SaidTable = {
  'mcp.check.listener': { zh: '监听器', en: 'Listener' },
  'mcp.check.listening': { zh: '{url}（端口 {port}）', en: '{url} (port {port})' },
  'mcp.check.not_started': {
    zh: '端点尚未启动（拉太早，或 bind 失败且监管循环仍在退避）',
    en: 'The endpoint has not started yet (asked too early, or binding failed and the supervisor is still backing off)',
  },
  'mcp.check.down': {
    zh: '{reason}。外置客户端此刻一定连不上；监管循环会按退避自动重绑，稍后再测',
    en: '{reason}. External clients cannot connect now; the supervisor binds again after its back-off, test again later',
  },
  'mcp.check.gate': { zh: '鉴权闸门', en: 'Authentication gate' },
  'mcp.check.gate_holds': { zh: '错误 token 被拒（401），闸门有效', en: 'A wrong token was refused (401): the gate holds' },
  'mcp.check.gate_open': {
    zh: '错误 token 得到 HTTP {status}，应为 401 —— 鉴权被绕过或端口被别的服务占了',
    en: 'A wrong token got HTTP {status} instead of 401: authentication is bypassed or another service has the port',
  },
  'mcp.check.loopback': { zh: '/mcp-rpc 回环', en: '/mcp-rpc loopback' },
  'mcp.check.not_json': {
    zh: 'HTTP {status}，响应不是 JSON（{reason}）—— 端口多半被别的进程占了',
    en: 'HTTP {status}, the answer is not JSON ({reason}): another process most likely has the port',
  },
  'mcp.check.token_refused': {
    zh: '自己的 install token 被判无效 —— 端口被另一个 Tarnlex 实例占用（多开 / dev-prod 撞段）',
    en: 'Our own install token was refused: another Tarnlex instance has the port (several instances, or dev and release colliding)',
  },
  'mcp.check.own_token_refused': {
    zh: '自己的 install token 被判无效 —— 端口被另一个 Tarnlex 实例占用',
    en: 'Our own install token was refused: another Tarnlex instance has the port',
  },
  'mcp.check.port_taken': { zh: 'HTTP {status}，端口多半被别的服务占了', en: 'HTTP {status}: another service most likely has the port' },
  'mcp.check.answer_not_json': { zh: '响应不是 JSON（{reason}）', en: 'The answer is not JSON ({reason})' },
  'mcp.check.pinged': { zh: 'ping 通，应答实例 {instance}', en: 'Ping answered by instance {instance}' },
  'mcp.check.other_instance': {
    zh: '应答来自实例 {theirs} 而非本实例 {own} —— 端口被另一个 Tarnlex 实例占用',
    en: 'Instance {theirs} answered, not this instance {own}: another Tarnlex instance has the port',
  },
  'mcp.check.answered_by': { zh: '应答来自实例 {theirs} 而非本实例 {own}', en: 'Instance {theirs} answered, not this instance {own}' },
  'mcp.check.default_instance': { zh: '默认', en: 'default' },
  'mcp.check.dispatch_failed': { zh: 'dispatch 返回失败：{reason}', en: 'The dispatch failed: {reason}' },
  'mcp.check.unknown_error': { zh: '未知错误', en: 'unknown error' },
  'mcp.check.handshake': { zh: '/mcp 握手', en: '/mcp handshake' },
  'mcp.check.initialize_status': { zh: 'initialize 得到 HTTP {status}，应为 200', en: 'initialize got HTTP {status} instead of 200' },
  'mcp.check.no_session': { zh: 'initialize 200 但没有 Mcp-Session-Id 头', en: 'initialize answered 200 without an Mcp-Session-Id header' },
  'mcp.check.session_closed': { zh: 'initialize 200 · 会话 {session}… 已关闭', en: 'initialize 200 · session {session}… closed' },
  'mcp.check.session_left': {
    zh: 'initialize 200 · 会话 {session}… 但 DELETE 未成功（5 分钟后自动过期）',
    en: 'initialize 200 · session {session}…, but its DELETE failed (it expires in 5 minutes)',
  },
  'mcp.check.endpoint_file': { zh: '端点文件', en: 'Endpoint file' },
  'mcp.check.file_current': { zh: '与运行时一致（{path}）', en: 'Matches the running endpoint ({path})' },
  'mcp.check.file_rewritten': {
    zh: '发现漂移：{drift} —— 已重写为当前运行时的值',
    en: 'Drift found: {drift}. Rewritten with the running values',
  },
  'mcp.check.file_unwritten': { zh: '漂移：{drift}；重写失败：{reason}', en: 'Drift: {drift}; rewriting failed: {reason}' },
  'mcp.check.file_unreadable': { zh: '读不到（{reason}）', en: 'unreadable ({reason})' },
  'mcp.check.file_not_json': { zh: '不是合法 JSON（{reason}）', en: 'not valid JSON ({reason})' },
  'mcp.check.url_drift': { zh: 'url 是 {file} 而运行时是 {running}', en: 'url is {file} but the endpoint runs at {running}' },
  'mcp.check.mcp_url_drift': { zh: 'mcpUrl 是 {file} 而运行时是 {running}', en: 'mcpUrl is {file} but the endpoint runs at {running}' },
  'mcp.check.token_drift': { zh: 'token 与运行时不符', en: 'the token differs from the running one' },
  'mcp.check.proof_key_drift': { zh: 'proofKey 与运行时不符', en: 'the proof key differs from the running one' },
  'mcp.check.instance_drift': { zh: 'instance_id 是 {file} 而本实例是 {own}', en: 'instance_id is {file} but this instance is {own}' },
  'mcp.check.connect_failed': {
    zh: '建连失败（{reason}）—— 端口没人监听，或本机安全软件拦了 127.0.0.1 回环',
    en: 'Could not connect ({reason}): nothing listens on the port, or security software blocks the 127.0.0.1 loopback',
  },
  'mcp.check.timed_out': {
    zh: '{seconds}s 内无响应（{reason}）—— 端口能连上，但端点的 HTTP 服务没在处理请求，或回环被安全软件黑洞了',
    en: 'No answer within {seconds}s ({reason}): the port connects but the endpoint does not handle requests, or security software swallows the loopback',
  },
  'mcp.local_no_tunnel': {
    zh: '本机 workspace 不需要 MCP 隧道（AI CLI 直接读本机端点文件）',
    en: 'The local workspace needs no MCP tunnel (the AI CLIs read the endpoint file here)',
  },
  'mcp.field_type': { zh: '{key} 的类型不对', en: '{key} has the wrong type' },
  'mcp.input_not_object': { zh: 'input 必须是对象', en: 'The input must be an object' },
  'mcp.project_scope_path': { zh: 'project 作用域必须传 project_path', en: 'The project scope needs a project path' },
  'mcp.unknown_scope': { zh: '未知作用域 {scope}', en: 'Unknown scope {scope}' },
  'mcp.endpoint_not_started': {
    zh: 'MCP 端点尚未启动，无法用 HTTP 方式接入（请稍后重试；若持续如此，看应用日志里 mcp_host 的启动告警）',
    en: 'The MCP endpoint has not started, so it cannot be joined over HTTP (try again shortly; if it stays so, see mcp_host\'s start-up warnings in the application log)',
  },
  'mcp.remote_claude_json_not_object': {
    zh: '远端 .claude.json 顶层不是对象，为免覆盖未作修改',
    en: 'The host\'s .claude.json is not an object at the top; it was left as it is',
  },
  'mcp.remote_servers_not_object': {
    zh: '远端 .claude.json 的 mcpServers 不是对象',
    en: 'mcpServers in the host\'s .claude.json is not an object',
  },
  'mcp.endpoint_not_ready': {
    zh: '本机 MCP 端点尚未就绪（应用刚启动或正在重绑），稍后再试',
    en: 'The MCP endpoint on this machine is not ready yet (the application has just started or is binding again); try again shortly',
  },
  'mcp.config_not_object': {
    zh: '配置文件顶层不是 JSON 对象，为免覆盖未作修改',
    en: 'The settings file is not a JSON object at the top; it was left as it is',
  },
  'mcp.toml_servers_not_table': {
    zh: '解析 config.toml: mcp_servers 不是表，为免覆盖未作修改',
    en: 'config.toml: mcp_servers is not a table; the file was left as it is',
  },
  'mcp.servers_not_object': {
    zh: '{key} 不是 JSON 对象，为免覆盖未作修改',
    en: '{key} is not a JSON object; nothing was changed so that nothing is overwritten',
  },
  'mcp.codex_config_unserialised': { zh: '序列化 config.toml: {reason}', en: 'Could not serialise config.toml: {reason}' },
  'mcp.sidecar_missing': {
    zh: '未找到 {name} sidecar 二进制（dev 模式请先跑 `node scripts/build-tarnlex-mcp.cjs {flag}`）',
    en: 'The {name} sidecar program was not found (in dev mode, run `node scripts/build-tarnlex-mcp.cjs {flag}` first)',
  },
};
