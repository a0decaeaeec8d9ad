// The application's own tables: a row asked for by an id it does not have.
import type { SaidTable } from '../core-texts';

export const database: SaidTable = {
  'database.snippet_missing': { zh: '代码片段 \'{id}\' 不存在', en: 'The snippet \'{id}\' does not exist' },
};
