// The core's own texts beneath every area: files written in place, JSON read strictly.
import type { SaidTable } from '../core-texts';

export const core: SaidTable = {
  'core.json_syntax_at_kind': {
    zh: '第 {byte} 字节处 JSON 语法错误（{kind}）',
    en: 'JSON syntax error at byte {byte} ({kind})',
  },
  'core.json_syntax_at': { zh: '第 {byte} 字节处 JSON 语法错误', en: 'JSON syntax error at byte {byte}' },
  'core.json_syntax_kind': { zh: 'JSON 语法错误（{kind}）', en: 'JSON syntax error ({kind})' },
  'core.json_syntax': { zh: 'JSON 语法错误', en: 'JSON syntax error' },
  'core.json_error_code': { zh: 'JSON 错误（代码 {code}）', en: 'JSON error (code {code})' },
  'core.json_error': { zh: 'JSON 错误', en: 'JSON error' },
  'core.mkdir_failed': { zh: '创建目录失败: {cause}', en: 'Could not create the folder: {cause}' },
  'core.temp_write_failed': { zh: '写入临时文件失败: {cause}', en: 'Could not write the temporary file: {cause}' },
  'core.replace_failed': { zh: '原子替换失败: {cause}', en: 'Could not put the new file in place: {cause}' },
  'core.base64_length': {
    zh: '长度 {length} 不是 4 的倍数（缺少 \'=\' 填充或被截断）',
    en: 'The length {length} is not a multiple of 4 (the \'=\' padding is missing, or the text was cut)',
  },
  'core.spawn_failed': { zh: '启动子进程失败: {reason}', en: 'Could not start the program: {reason}' },
  'core.run_failed': { zh: '执行子进程失败: {reason}', en: 'Running the program failed: {reason}' },
  'core.run_cancelled': { zh: '子进程已取消：调用方不再等待', en: 'The program was stopped: nothing waits for it any more' },
  'core.not_a_folder': { zh: '{path} 已存在且不是目录', en: '{path} exists and is not a folder' },
  'core.not_semver': { zh: '版本号不是语义化版本: {version}', en: 'Not a semantic version number: {version}' },
  'core.unparsed': { zh: '{name} 解析失败: {reason}', en: '{name} could not be read: {reason}' },
};
