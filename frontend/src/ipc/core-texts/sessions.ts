// Session rows, checkpoints, exports and imports, the AI memories (src/sessions/). The files' and
// the CLI's own words in {reason} stay as they said them.
import type { SaidTable } from '../core-texts';

export const sessions: SaidTable = {
  'sessions.missing': { zh: "会话 '{id}' 不存在", en: "Session '{id}' does not exist" },
  'sessions.ref_missing': { zh: '会话 {id} 不存在', en: 'Session {id} does not exist' },
  'sessions.id_taken': { zh: "会话 id '{id}' 已存在", en: "Session id '{id}' already exists" },
  'sessions.created_unread': { zh: '创建会话后无法查询到记录', en: 'The session was created but cannot be read back' },
  'sessions.nothing_to_update': { zh: '没有需要更新的字段', en: 'There is nothing to update' },
  'sessions.project_empty': { zh: '项目路径不能为空', en: 'The project path must not be empty' },
  'sessions.delete_needs_host': {
    zh: '远程主机未连接，无法彻底删除（需同步删除远端会话历史）；请先连接主机后再删除',
    en: "The remote host is not connected, so the session cannot be deleted for good (its history on the host goes too); connect the host first",
  },
  'sessions.memory_no_read_only': {
    zh: '{tool} 没有只读模式，不能用它生成 AI 记忆',
    en: '{tool} has no read-only mode, so it cannot write AI memories',
  },
  'sessions.memory_no_transcript': {
    zh: '未找到会话记录文件: provider={tool}, session_id={id}',
    en: "The session's transcript was not found: tool={tool}, session id={id}",
  },
  'sessions.memory_unstarted': { zh: '启动 Claude CLI 失败: {reason}', en: 'Could not start the Claude CLI: {reason}' },
  'sessions.memory_no_output': { zh: '无法获取 CLI 输出流', en: "The CLI's output could not be read" },
  'sessions.memory_timed_out': {
    zh: 'AI 记忆生成超时（超过 {minutes} 分钟）',
    en: 'Writing the AI memory timed out (over {minutes} minutes)',
  },
  'sessions.memory_cli_failed': { zh: 'Claude CLI 执行失败（未知原因）', en: 'The Claude CLI failed (for an unknown reason)' },
  'sessions.memory_empty': { zh: 'AI 未生成任何内容', en: 'The AI wrote nothing' },
  'sessions.memory_missing': { zh: "记忆 '{id}' 不存在", en: "Memory '{id}' does not exist" },
  'sessions.memory_created_unread': { zh: '创建记忆后无法查询到记录', en: 'The memory was created but cannot be read back' },
  'sessions.unknown_provider': { zh: '未注册的 provider: {id}', en: 'Unknown tool: {id}' },
  'sessions.checkpoint_missing': { zh: '检查点不存在', en: 'The checkpoint does not exist' },
  'sessions.snapshot_missing': {
    zh: '快照文件不存在，可能已被删除',
    en: "The snapshot file does not exist; it may have been deleted",
  },
  'sessions.restore_failed': { zh: '恢复快照失败: {reason}', en: 'Restoring the snapshot failed: {reason}' },
  'sessions.backup_failed': { zh: '备份当前文件失败: {reason}', en: 'Backing up the current file failed: {reason}' },
  'sessions.snapshot_unsaved': { zh: '无法保存快照: {reason}', en: 'The snapshot cannot be saved: {reason}' },
  'sessions.jsonl_exists': { zh: '写入 JSONL 失败: 文件已存在', en: 'Writing the JSONL failed: the file already exists' },
  'sessions.file_unread': { zh: '读取文件 {path} 失败: {reason}', en: 'Reading the file {path} failed: {reason}' },
  'sessions.bad_json': { zh: '解析 JSON 失败: {reason}', en: 'Parsing the JSON failed: {reason}' },
  'sessions.no_claude': {
    zh: '未找到 claude 可执行文件。请确保已安装 Claude Code CLI 并添加到 PATH。',
    en: 'The claude program was not found. Install the Claude Code CLI and put it on PATH.',
  },
  'sessions.jsonl_unread': { zh: '无法读取 JSONL 文件: {reason}', en: 'The JSONL file cannot be read: {reason}' },
  'sessions.checkpoint_dir_uncreated': {
    zh: '无法创建 checkpoints 目录: {reason}',
    en: 'The checkpoints folder cannot be created: {reason}',
  },
  'sessions.db_write_failed': { zh: '数据库写入失败: {reason}', en: 'Writing to the database failed: {reason}' },
  'sessions.id_empty': { zh: '{what} 不能为空', en: '{what} must not be empty' },
  'sessions.id_unsafe': { zh: '{what} 含有不允许的字符: {id}', en: '{what} holds characters that are not allowed: {id}' },
  'sessions.export_unserialised': { zh: '序列化失败: {reason}', en: 'Could not serialise it: {reason}' },
  'sessions.jsonl_unwritten': { zh: '写入 JSONL 失败: {reason}', en: 'Writing the JSONL failed: {reason}' },
  'sessions.db_insert_failed': { zh: '插入数据库失败: {reason}', en: 'Could not add it to the database: {reason}' },
  'sessions.import_incomplete': {
    zh: '{tool}:{id}: 缺少会话 ID 或项目路径',
    en: '{tool}:{id}: the session id or the project path is missing',
  },
  'sessions.temp_dir_uncreated': { zh: '创建临时目录失败: {reason}', en: 'Could not create a temporary folder: {reason}' },
  'sessions.transcript_uncopied': { zh: '复制会话记录失败: {reason}', en: "Could not copy the session's transcript: {reason}" },
  'sessions.jsonl_unparsed': { zh: '解析 JSONL 失败: {reason}', en: 'Parsing the JSONL failed: {reason}' },
  'sessions.bad_name': { zh: '非法的项目/文件名', en: 'Invalid project or file name' },
  'sessions.ref_unserialised': { zh: '序列化会话引用失败: {reason}', en: 'Could not serialise the session reference: {reason}' },
  'sessions.memory_file_unwritten': { zh: '写入记忆文件失败: {reason}', en: 'Could not write the memory file: {reason}' },
  'sessions.checkpoint_lookup_failed': {
    zh: '查找会话 JSONL 失败: {reason}',
    en: "Could not look up the session's JSONL: {reason}",
  },
  'sessions.restore_lookup_failed': {
    zh: '查找目标 JSONL 失败: {reason}',
    en: "Could not look up the target's JSONL: {reason}",
  },
  'sessions.checkpoint_no_jsonl': {
    zh: '{tool} 暂不支持 checkpoint：会话 {id} 的 JSONL 文件未找到',
    en: '{tool} cannot take a checkpoint here: the JSONL file of session {id} was not found',
  },
  'sessions.restore_no_jsonl': {
    zh: '{tool} 暂不支持 checkpoint：目标会话 {id} 的 JSONL 已不存在',
    en: '{tool} cannot restore a checkpoint here: the JSONL of the target session {id} no longer exists',
  },
};
