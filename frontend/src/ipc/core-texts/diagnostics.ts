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
  'diagnostics.no_performance_dialog': {
    zh: 'Linux 没有「性能选项」对话框：交换空间由系统配置（/proc/swaps、swapon）',
    en: 'Linux has no such dialog: swap space is set up by the system (/proc/swaps, swapon)',
  },
  'diagnostics.no_explorer': {
    zh: 'Linux 没有资源管理器（explorer.exe）可重启：桌面外壳由会话管理',
    en: 'Only on Windows: Linux has no Explorer to restart; the desktop session runs its own shell',
  },
  'diagnostics.macos_only_disk_access': {
    zh: '「完全磁盘访问」是 macOS 专有权限，当前平台无需配置',
    en: 'Full Disk Access exists only on macOS; there is nothing to set up here',
  },
  'diagnostics.no_pids': { zh: '没有指定要结束的进程', en: 'No process was named to end' },
  'diagnostics.no_config_dir': { zh: '无法定位应用配置目录', en: 'Tarnlex\'s settings folder cannot be found' },
  'diagnostics.flag_unwritten': { zh: '写入 {path} 失败', en: 'Could not write {path}' },
  'diagnostics.log_dir_uncreated': { zh: '创建日志目录失败: {reason}', en: 'Could not create the log folder: {reason}' },
};
