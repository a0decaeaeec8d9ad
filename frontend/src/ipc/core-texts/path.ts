// Paths the user gave that are not there (tool paths, files, the IDE, project folders).
import type { SaidTable } from '../core-texts';

export const path: SaidTable = {
  'path.missing': { zh: '路径不存在: {path}', en: 'The path does not exist: {path}' },
  'path.project_unreachable': {
    zh: '项目路径不存在或不可访问: {path}（{reason}）',
    en: 'The project path does not exist or cannot be reached: {path} ({reason})',
  },
  'path.not_utf8': { zh: '路径包含非 UTF-8 字符', en: 'The path holds characters that are not UTF-8' },
};
