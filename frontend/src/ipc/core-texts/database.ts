// The application's own tables: a row asked for by an id it does not have.
import type { SaidTable } from '../core-texts';

export const database: SaidTable = {
  'database.snippet_missing': { zh: '代码片段 \'{id}\' 不存在', en: 'The snippet \'{id}\' does not exist' },
  'database.setting_key_empty': { zh: '设置键不能为空', en: 'The setting key must not be empty' },
  'database.setting_missing': { zh: '设置项 \'{key}\' 不存在', en: 'There is no setting \'{key}\'' },
  'database.snippet_title_empty': { zh: '标题不能为空', en: 'The title must not be empty' },
  'database.snippet_content_empty': { zh: '内容不能为空', en: 'The content must not be empty' },
  'database.busy': { zh: '数据库正忙', en: 'The database is busy' },
  'database.snippet_variables_unserialised': {
    zh: '序列化 variables 失败: {reason}',
    en: 'Could not serialise the snippet\'s variables: {reason}',
  },
  'database.snippet_unsaved': { zh: '创建片段后无法查询到记录', en: 'The new snippet was not found after it was saved' },
  'database.nothing_to_update': { zh: '没有要更新的字段', en: 'There is nothing to update' },
};
