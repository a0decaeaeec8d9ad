// Claude Code's own settings and instruction files.
import type { SaidTable } from '../core-texts';

export const claudeSettings: SaidTable = {
  'claude_settings.guidance_target': {
    zh: '非法的指令文件目标（不等于当前实例路径 {expected}）: {path}',
    en: 'Not the instructions file of this instance ({expected}): {path}',
  },
  'claude_settings.cursor_no_file': {
    zh: 'Cursor 不支持写盘，请复制到项目 AGENTS.md',
    en: 'Cursor has no such file to write; copy the text into the project\'s AGENTS.md',
  },
  'claude_settings.cursor_no_global': {
    zh: 'Cursor 无全局记忆文件，请用复制方式写入项目 AGENTS.md',
    en: 'Cursor has no global memory file: copy the text into the project\'s AGENTS.md',
  },
  'claude_settings.not_utf8': {
    zh: '{path} 不是 UTF-8 文本，拒绝覆盖（请先手工检查该文件）',
    en: '{path} is not UTF-8 text, so it is left as it is (check the file by hand first)',
  },
  'claude_settings.bad_request_id': { zh: '非法的确认 id', en: 'Not a valid confirmation id' },
  'claude_settings.language_control': { zh: '语言名称不能包含换行或控制字符', en: 'The language name must not hold a line break or a control character' },
  'claude_settings.language_long': { zh: '语言名称过长（最多 40 个字符）', en: 'The language name is too long (40 characters at most)' },
  'claude_settings.hook_unwritten': { zh: '写入压缩 hook 脚本失败: {reason}', en: 'Could not write the compaction hook script: {reason}' },
  'claude_settings.hooks_not_object': {
    zh: 'settings.json 的 hooks 不是对象，拒绝自动修改（请先手工检查该文件）',
    en: 'The hooks of settings.json are not an object, so the file is left as it is (check it by hand first)',
  },
  'claude_settings.hook_not_array': {
    zh: 'settings.json 的 hooks.{event} 不是数组，拒绝自动修改（请先手工检查该文件）',
    en: 'hooks.{event} of settings.json is not an array, so the file is left as it is (check it by hand first)',
  },
  'claude_settings.statusline_remote_managed': {
    zh: '远程 workspace 不支持脚本接管标记',
    en: 'A remote workspace cannot mark the status line script as managed by you',
  },
};
