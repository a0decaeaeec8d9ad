// The kinds of the core's errors, before the detail (src/core/error.cpp).
import type { SaidTable } from '../core-texts';

export const error: SaidTable = {
  'error.io': { zh: 'IO 错误: {detail}', en: 'I/O error: {detail}' },
  'error.database': { zh: '数据库错误: {detail}', en: 'Database error: {detail}' },
  'error.json': { zh: 'JSON 解析错误: {detail}', en: 'JSON parse error: {detail}' },
  'error.request': { zh: '网络请求错误: {detail}', en: 'Network request error: {detail}' },
  'error.not_found': { zh: '未找到: {detail}', en: 'Not found: {detail}' },
  'error.invalid_input': { zh: '参数无效: {detail}', en: 'Invalid input: {detail}' },
};
