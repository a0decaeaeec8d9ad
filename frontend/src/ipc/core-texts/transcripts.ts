// Claude Code's transcripts: open transcripts, their repair, the trust file (src/transcripts/).
import type { SaidTable } from '../core-texts';

export const transcripts: SaidTable = {
  'transcripts.changed': { zh: '会话记录已变化，请重新打开', en: 'The transcript changed; open it again' },
  'transcripts.closed': { zh: '会话记录已关闭，请重新打开', en: 'The transcript was closed; open it again' },
  'transcripts.no_claude_dir': {
    zh: '未找到 {path} 目录，请确认已安装 Claude Code CLI',
    en: 'The folder {path} was not found; check that the Claude Code CLI is installed',
  },
  'transcripts.claude_json_busy': {
    zh: '写入 .claude.json 失败：文件在写入期间被其他程序反复修改，请稍后重试',
    en: 'Writing .claude.json failed: another program kept changing it meanwhile; try again later',
  },
  'transcripts.claude_json_not_object': { zh: '.claude.json 顶层不是 JSON 对象', en: '.claude.json is not a JSON object at the top' },
  'transcripts.rewritten_meanwhile': {
    zh: '会话文件在清理期间被改写，已放弃清理（原文件未改动）',
    en: 'The session file was rewritten during the clean-up, so it stopped (the file is unchanged)',
  },
  'transcripts.chain_missing': {
    zh: '未找到会话 JSONL 文件（原始文件可能已被 /clear 删除，且未找到后继会话）',
    en: "The session's JSONL file was not found (/clear may have removed it, and no following session was found)",
  },
  'transcripts.bad_name': { zh: '非法的项目/文件名', en: 'Invalid project or file name' },
  'transcripts.temp_dir_uncreated': { zh: '创建临时目录失败: {reason}', en: 'Could not create a temporary folder: {reason}' },
  'transcripts.temp_unwritten': { zh: '写入临时文件失败: {reason}', en: 'Could not write the temporary file: {reason}' },
  'transcripts.jsonl_unopened': { zh: '打开 JSONL 失败: {reason}', en: 'Could not open the JSONL: {reason}' },
  'transcripts.claude_json_unparsed': {
    zh: '解析 .claude.json 失败（拒绝覆盖以保护用户配置）: {reason}',
    en: "Could not parse .claude.json (it was not overwritten, to keep the user's settings): {reason}",
  },
  'transcripts.chain_empty': {
    zh: '会话中没有消息（JSONL 和归档均为空）\n链: [{chain}]\n项目: {path}',
    en: 'The session has no messages (its JSONL files and the archive are empty)\nChain: [{chain}]\nProject: {path}',
  },
};
