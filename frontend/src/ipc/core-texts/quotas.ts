// The tools' usage queries (src/quotas/): why the Grok login's quota could not be read. The
// service's and the network's own words in {cause} stay as they said them.
import type { SaidTable } from '../core-texts';

export const quotas: SaidTable = {
  'quotas.grok_weekly_failed': { zh: '周额度请求失败: {cause}', en: 'The weekly quota request failed: {cause}' },
  'quotas.grok_weekly_status': { zh: '周额度端点返回 {status}', en: 'The weekly quota service answered {status}' },
  'quotas.grok_monthly_failed': { zh: '月账单请求失败: {cause}', en: 'The monthly bill request failed: {cause}' },
  'quotas.grok_monthly_status': { zh: '月账单端点返回 {status}', en: 'The monthly bill service answered {status}' },
  'quotas.report_unwritten': { zh: '写入报告文件失败: {cause}', en: 'Could not write the report file: {cause}' },
  'quotas.worker_failed': { zh: '计算线程异常: {reason}', en: 'The counting thread failed: {reason}' },
};
