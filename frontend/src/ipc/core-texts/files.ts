// The local files' refusals: folders, files, pictures and names (src/files/local_files.cpp).
import type { SaidTable } from '../core-texts';

export const files: SaidTable = {
  'files.folder_missing': { zh: '目录不存在: {path}', en: 'The folder does not exist: {path}' },
  'files.folder_unreadable': { zh: '读取目录失败: {reason}', en: 'Could not read the folder: {reason}' },
  'files.not_folder': { zh: '路径不是目录: {path}', en: 'The path is not a folder: {path}' },
  'files.file_unreadable': { zh: '读取文件失败: {reason}', en: 'Could not read the file: {reason}' },
  'files.not_utf8': {
    zh: '该文件不是 UTF-8 文本（二进制文件或非 UTF-8 编码），无法在编辑器中打开',
    en: 'The file is not UTF-8 text (binary, or another encoding), so the editor cannot open it',
  },
  'files.binary': { zh: '二进制文件，无法预览', en: 'A binary file, no preview' },
  'files.file_unwritten': { zh: '写入文件失败: {reason}', en: 'Could not write the file: {reason}' },
  'files.image_kind': { zh: '不支持的图片类型: .{ext}', en: 'Unsupported picture type: .{ext}' },
  'files.image_unreadable': { zh: '读取图片失败: {reason}', en: 'Could not read the picture: {reason}' },
  'files.image_too_big': { zh: '图片过大（{size} MB），预览已跳过', en: 'The picture is too large ({size} MB), no preview' },
  'files.name_empty': { zh: '名称不能为空', en: 'The name must not be empty' },
  'files.name_invalid': { zh: '名称非法', en: 'The name is not allowed' },
  'files.name_separator': { zh: '名称不能包含路径分隔符', en: 'The name must not contain a path separator' },
  'files.name_bad_char': { zh: '名称包含非法字符', en: 'The name contains a character that is not allowed' },
  'files.no_parent': { zh: '无法获取父目录', en: 'The path has no parent folder' },
  'files.target_exists': { zh: '目标已存在: {name}', en: 'Already exists: {name}' },
  'files.rename_failed': { zh: '重命名失败: {reason}', en: 'Could not rename: {reason}' },
  'files.file_exists': { zh: '文件已存在: {name}', en: 'The file already exists: {name}' },
  'files.file_uncreated': { zh: '创建文件失败: {reason}', en: 'Could not create the file: {reason}' },
  'files.folder_exists': { zh: '目录已存在: {name}', en: 'The folder already exists: {name}' },
  'files.folder_uncreated': { zh: '创建目录失败: {reason}', en: 'Could not create the folder: {reason}' },
  'files.path_empty': { zh: '路径不能为空', en: 'The path must not be empty' },
  'files.absolute_only': { zh: '仅允许创建绝对路径', en: 'Only an absolute path can be created' },
};
