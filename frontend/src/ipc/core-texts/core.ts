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
  'core.base64_char': { zh: '第 {index} 个字符 {char} 不是 base64 字符', en: 'Character {index}, {char}, is not a base64 character' },
  'core.base64_after_padding': { zh: '第 {index} 个字符位于填充 \'=\' 之后', en: 'Character {index} comes after the \'=\' padding' },
  'core.base64_padding': { zh: '填充 \'=\' 过多（{count} 个）', en: 'Too much \'=\' padding ({count})' },
  'core.base64_low_bits': { zh: '第 {index} 个字符的未用低位不为零', en: 'The unused low bits of character {index} are not zero' },
};
