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
};
