// Why a terminal's program did not start (src/pty/spawn_precheck.cpp).
import type { SaidTable } from '../core-texts';

export const spawn: SaidTable = {
  'spawn.project_missing': { zh: '项目文件夹不存在: {path}', en: 'The project folder does not exist: {path}' },
  'spawn.project_not_folder': { zh: '项目文件夹不是文件夹: {path}', en: 'The project folder is not a folder: {path}' },
  'spawn.program_missing': {
    zh: '找不到程序 {program}：没有安装，或不在 PATH 中',
    en: 'Program {program} not found: it is not installed, or not on PATH',
  },
  'spawn.not_executable': { zh: '程序不可执行: {path}', en: 'The program is not executable: {path}' },
};
