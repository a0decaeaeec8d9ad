// Reading and writing other tools' files here or on a host (src/workspace/): {file} is the
// file's name, {reason} the system's own words.
import type { SaidTable } from '../core-texts';

export const workspace: SaidTable = {
  'workspace.unread': { zh: '读取 {file} 失败: {reason}', en: 'Could not read {file}: {reason}' },
  'workspace.not_utf8': {
    zh: '读取 {file} 失败: 文件不是合法的 UTF-8 文本',
    en: 'Could not read {file}: it is not valid UTF-8 text',
  },
  'workspace.unwritten': { zh: '写入 {file} 失败: {reason}', en: 'Could not write {file}: {reason}' },
  'workspace.unserialised': { zh: '序列化 {file} 失败: {reason}', en: 'Could not serialise {file}: {reason}' },
  'workspace.unparsed': { zh: '解析 {file} 失败: {reason}', en: 'Could not parse {file}: {reason}' },
  'workspace.remote_unparsed': { zh: '远程 {file} 解析失败: {reason}', en: 'Could not parse {file} on the host: {reason}' },
  'workspace.dir_uncreated': { zh: '创建目录失败（{dir}）: {reason}', en: 'Could not create the folder {dir}: {reason}' },
  'workspace.folder_uncreated': { zh: '创建 {folder} 目录失败: {reason}', en: 'Could not create the {folder} folder: {reason}' },
  'workspace.unbacked': { zh: '备份 {file} 失败: {reason}', en: 'Could not back up {file}: {reason}' },
  'workspace.unrestored': { zh: '还原 {file} 失败: {reason}', en: 'Could not restore {file}: {reason}' },
  'workspace.undeleted': { zh: '删除 {file} 失败: {reason}', en: 'Could not delete {file}: {reason}' },
  'workspace.antigravity_dir_uncreated': {
    zh: '创建 Antigravity 配置目录失败（{path}）：{reason}',
    en: 'Could not create Antigravity\'s settings folder ({path}): {reason}',
  },
  'workspace.remote_path_unresolved': {
    zh: '远端解析路径失败（表达式: {expr}）',
    en: 'The host could not resolve the path (expression: {expr})',
  },
};
