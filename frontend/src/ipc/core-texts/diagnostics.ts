// The self-check's words on browser panels (src/browser/page.cpp, src/diagnostics/report.cpp).
import type { SaidTable } from '../core-texts';

export const diagnostics: SaidTable = {
  'diagnostics.probe_timeout': { zh: '[timeout] 自检求值超时（{ms}ms）', en: 'did not answer within {ms} ms' },
  'diagnostics.probe_not_run': {
    zh: '未探测：自检总预算已用尽（多半是前面的面板卡住了）',
    en: "not checked: the self-check's time ran out on an earlier panel",
  },
  'diagnostics.zip_uncreated': { zh: '创建压缩包失败: {reason}', en: 'Could not create the archive: {reason}' },
  'diagnostics.zip_unfinished': { zh: '完成压缩包失败: {reason}', en: 'Could not finish the archive: {reason}' },
  'diagnostics.report_unwritten': { zh: '写入报告失败: {reason}', en: 'Could not write the report: {reason}' },
  'diagnostics.log_unwritten': { zh: '写入日志失败: {reason}', en: 'Could not write the log: {reason}' },
};
