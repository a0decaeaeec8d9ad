// The self-check's words on browser panels (src/browser/page.cpp, src/diagnostics/report.cpp).
import type { SaidTable } from '../core-texts';

export const diagnostics: SaidTable = {
  'diagnostics.probe_timeout': { zh: '[timeout] 自检求值超时（{ms}ms）', en: 'did not answer within {ms} ms' },
  'diagnostics.probe_not_run': {
    zh: '未探测：自检总预算已用尽（多半是前面的面板卡住了）',
    en: "not checked: the self-check's time ran out on an earlier panel",
  },
};
