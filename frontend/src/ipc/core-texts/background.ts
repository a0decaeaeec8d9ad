// The window's background pictures.
import type { SaidTable } from '../core-texts';

export const background: SaidTable = {
  'background.missing': { zh: '图片不存在: {path}', en: 'The picture does not exist: {path}' },
  'background.outside': {
    zh: '只能操作应用数据目录内的背景图',
    en: "Only background pictures in Tarnlex's own data folder can be changed",
  },
  'background.kind_hint': {
    zh: '不支持的图片格式: {ext}（支持 png/jpg/webp/gif/bmp/avif）',
    en: 'Pictures of kind {ext} are not supported (png, jpg, webp, gif, bmp and avif are)',
  },
  'background.kind': { zh: '不支持的图片格式: {ext}', en: 'Pictures of kind {ext} are not supported' },
  'background.unknown_preset': { zh: '未知的预设背景: {id}', en: 'There is no preset background {id}' },
  'background.folder_failed': { zh: '创建背景图目录失败: {cause}', en: 'Could not create the background folder: {cause}' },
  'background.folder_unresolved': { zh: '目录解析失败: {cause}', en: 'Could not resolve the folder: {cause}' },
  'background.preset_unwritten': { zh: '写入预设背景失败: {reason}', en: 'Could not write the preset background: {reason}' },
  'background.uncopied': { zh: '拷贝背景图失败: {reason}', en: 'Could not copy the background picture: {reason}' },
  'background.data_unparsed': { zh: '图片数据解析失败: {reason}', en: 'Could not read the picture data: {reason}' },
  'background.unwritten': { zh: '写入背景图失败: {reason}', en: 'Could not write the background picture: {reason}' },
  'background.undeleted': { zh: '删除背景图失败: {reason}', en: 'Could not delete the background picture: {reason}' },
};
