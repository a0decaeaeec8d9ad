// Agent tools run without a terminal: the Claude chats' pictures and messages, the Codex
// app-server and its threads, the commit-message runs (src/headless/). The CLIs' own words in
// {reason} and {output} stay as they said them.
import type { SaidTable } from '../core-texts';

export const headless: SaidTable = {
  'headless.cli_failed': { zh: '{tool} CLI 失败 (exit={code}): {reason}', en: 'The {tool} CLI failed (exit={code}): {reason}' },
  'headless.cli_failed_partial': {
    zh: '{tool} CLI 失败 (exit={code})，部分输出：{output}',
    en: 'The {tool} CLI failed (exit={code}); part of its output: {output}',
  },
  'headless.cli_failed_silent': {
    zh: '{tool} CLI 失败 (exit={code})，无任何输出。可能原因：\n1) CLI 未安装或不在 PATH（在主窗口设置 → Provider 查看检测结果）\n2) 未完成认证（需要先在主窗口跑一次会话登录）\n3) 网络代理问题（设置 → 网络 → {proxy_tool} 启用代理）',
    en: 'The {tool} CLI failed (exit={code}) with no output. Possible causes:\n1) The CLI is not installed or not on PATH (see the detection in the tools settings)\n2) It is not signed in (run one session in the main window to sign in)\n3) A network proxy problem (turn on the proxy for {proxy_tool} under Settings → Network)',
  },
  'headless.cli_empty': {
    zh: '{tool} CLI 退出 0 但未生成任何内容（stderr: {reason}）',
    en: 'The {tool} CLI exited with 0 but wrote nothing (stderr: {reason})',
  },
  'headless.diff_empty': { zh: 'diff 为空，无可生成的提交内容', en: 'The diff is empty; there is nothing to write a commit for' },
  'headless.cli_unstarted': { zh: '启动 {tool} CLI 失败: {reason}', en: 'Could not start the {tool} CLI: {reason}' },
  'headless.picture_unread': { zh: '读不到图片 {path}：{reason}', en: 'The picture {path} cannot be read: {reason}' },
  'headless.picture_too_large': {
    zh: '图片 {path} 有 {size} MB，超过单图上限 5 MB',
    en: 'The picture {path} has {size} MB, more than the 5 MB a picture may have',
  },
  'headless.picture_kind': {
    zh: '{path} 不是 Claude 认的图片格式（只支持 png / jpeg / gif / webp）',
    en: '{path} is not a picture format Claude takes (only png, jpeg, gif and webp)',
  },
  'headless.message_empty': { zh: '消息内容不能为空', en: 'The message must not be empty' },
  'headless.codex_stopped': {
    zh: 'codex app-server 已停止重试（{reason}）。修好后点「重启」再试。',
    en: 'codex app-server stopped retrying ({reason}). Fix it, then press Restart.',
  },
  'headless.no_codex': {
    zh: '找不到 codex。请先安装 Codex CLI（npm i -g @openai/codex），或在设置里指定它的绝对路径。',
    en: 'codex was not found. Install the Codex CLI (npm i -g @openai/codex), or set its absolute path in the settings.',
  },
  'headless.codex_not_connected': { zh: 'codex app-server 未连接', en: 'codex app-server is not connected' },
  'headless.codex_gave_up': {
    zh: 'codex app-server 连续启动失败，已停止重试：{reason}',
    en: 'codex app-server failed to start again and again, so retrying stopped: {reason}',
  },
  'headless.codex_failed_times': { zh: '连续 {count} 次启动失败：{reason}', en: '{count} starts in a row failed: {reason}' },
  'headless.codex_unsteady': {
    zh: '连续 {count} 次启动后未能稳定运行：{reason}',
    en: 'it did not keep running after {count} starts in a row: {reason}',
  },
  'headless.no_detail': { zh: '无更多信息', en: 'no more detail' },
  'headless.codex_unstarted': { zh: 'codex app-server 启动失败：{reason}', en: 'codex app-server failed to start: {reason}' },
  'headless.codex_refused': { zh: 'Codex 拒绝了请求 {method}（{code}）：{reason}', en: 'Codex refused {method} ({code}): {reason}' },
  'headless.rollback_count': { zh: '回退的轮数至少为 1', en: 'Roll back at least one turn' },
  'headless.nothing_to_roll_back': { zh: '这个对话还没有可回退的轮次', en: 'This thread has no turns yet: there is nothing to roll back' },
  'headless.turn_without_id': { zh: 'Codex 列出的轮次没有 id', en: 'Codex listed a turn without an id' },
  'headless.thread_id_empty': { zh: '参数 threadId 不能为空', en: 'The thread id must not be empty' },
  'headless.input_empty': {
    zh: '参数 input 必须是非空数组（UserInput[]）',
    en: 'The input must be a list of at least one item (UserInput[])',
  },
  'headless.settings_empty': {
    zh: '参数 params 至少要带一个要改的字段（model / sandboxPolicy / approvalPolicy）',
    en: 'Give at least one setting to change (model, sandboxPolicy or approvalPolicy)',
  },
  'headless.queue_order_empty': {
    zh: '参数 queuedSubmissionIds 至少要有一项（协议要的是完整新顺序）',
    en: 'queuedSubmissionIds needs at least one item (the whole new order)',
  },
  'headless.roots_empty': { zh: '参数 roots 至少要有一个非空目录', en: 'roots needs at least one folder that is not empty' },
  'headless.request_id_shape': {
    zh: '反向请求 id 形状不对（应为 number 或 string）: {id} / invalid type: {type}, expected a number or a string',
    en: 'The request id {id} has the wrong shape ({type}; a number or a string is expected)',
  },
  'headless.thread_inactive': {
    zh: '线程 {thread} 不在活跃表里（尚未 start/resume，或已被 forget）',
    en: 'The thread {thread} is not active (not started or resumed yet, or forgotten)',
  },
  'headless.chat_missing': { zh: '会话 {key} 不存在，请先 start', en: 'There is no chat {key}; start it first' },
  'headless.permission_mode': {
    zh: '不支持的权限档位 {mode}（只有 bypassPermissions 与 default 两档）',
    en: 'The permission mode {mode} is not supported (only bypassPermissions and default are)',
  },
  'headless.argument_empty': { zh: '参数 {name} 不能为空', en: 'The {name} argument must not be empty' },
  'headless.rule_prefix_empty': { zh: '命令前缀不能为空（那等于放行任意命令）', en: 'The command prefix must not be empty (that would allow any command)' },
  'headless.rule_prefix_not_leading': { zh: '前缀「{prefix}」不是这条命令的开头，请改一下', en: '“{prefix}” is not how this command starts; change it' },
  'headless.rule_prefix_shell': {
    zh: '命令前缀不能只是 shell 包装（如 bash -lc），那样会放行任意脚本',
    en: 'The command prefix must not be a shell wrapper alone (such as bash -lc): that would allow any script',
  },
  'headless.cwd_missing': { zh: '工作目录不存在或不是目录: {path}', en: 'The working folder does not exist or is not a folder: {path}' },
  'headless.process_not_ready': { zh: '进程未就绪', en: 'The process is not ready' },
  'headless.chat_unknown': { zh: '会话 {key} 不存在', en: 'There is no chat {key}' },
  'headless.chat_process_gone': {
    zh: '会话进程不在（还没启动或已空闲回收），发一条消息即可把它拉回来',
    en: 'The chat has no process (not started yet, or ended while idle); send a message to bring it back',
  },
  'headless.chat_process_exited': { zh: '会话进程在等待响应时退出了', en: 'The chat process ended while an answer was awaited' },
  'headless.control_timeout': { zh: '控制请求 {request} 超时未响应', en: 'The control request {request} got no answer in time' },
  'headless.request_not_pending_long': {
    zh: '反向请求 {id} 不在待应答表里（可能已超时被自动应答，或连接已重启）',
    en: 'The request {id} is no longer waiting for an answer (it may have been answered on its own after a time-out, or the connection restarted)',
  },
  'headless.request_unanswered': { zh: '应答反向请求失败: {reason}', en: 'Could not answer the request: {reason}' },
  'headless.not_approval': {
    zh: '{method} 不是审批类反向请求，没有可用的决定应答体',
    en: '{method} is not an approval request, so there is no decision to answer it with',
  },
  'headless.result_or_error': { zh: '必须提供 result 或 errorMessage 之一', en: 'Either a result or an error message must be given' },
  'headless.request_not_pending': { zh: '反向请求 {id} 不在待应答表里', en: 'The request {id} is no longer waiting for an answer' },
  'headless.approval_gone': {
    zh: '这条审批已不在待应答表里（可能已超时），无法据此建规则',
    en: 'This approval is no longer waiting (it may have timed out), so no rule can be made from it',
  },
  'headless.approval_no_rule': {
    zh: '{method} 这类审批不支持跨会话规则（params 里没有可做匹配键的命令）',
    en: '{method} approvals cannot become a rule for every session (their params hold no command to match)',
  },
  'headless.app_server_unstarted': { zh: '启动 codex app-server 失败: {reason}', en: 'Could not start codex app-server: {reason}' },
  'headless.request_timeout': { zh: '请求 {method} 超时（{ms} ms）', en: 'The request {method} timed out ({ms} ms)' },
  'headless.request_unknown': { zh: '反向请求 {id} 不存在或已被应答', en: 'The request {id} does not exist or has been answered' },
  'headless.stdin_closed': { zh: 'stdin 已关闭（会话已回收或已结束）', en: 'The chat\'s input is closed (the chat ended or was put to rest)' },
  'headless.temp_dir_uncreated': { zh: '创建临时目录失败: {cause}', en: 'Could not create the temporary folder: {cause}' },
  'headless.patch_unwritten': { zh: '写 patch 临时文件失败: {cause}', en: 'Could not write the temporary patch file: {cause}' },
  'headless.approval_rule_unsaved': { zh: '审批规则写入后读不回来', en: 'The approval rule was not found after it was saved' },
  'headless.stdin_unwritten': { zh: '写入 claude stdin 失败: {reason}', en: 'Could not write to Claude\'s input: {reason}' },
  'headless.control_refused': { zh: '控制请求被拒绝', en: 'The control request was refused' },
};
