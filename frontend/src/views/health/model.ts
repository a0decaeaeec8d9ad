// The core's memory, reclaim and diagnostics records, and the plain text of a report that the
// bundle carries.
import { t } from '../../i18n';
import { coreText, recognise } from '../../ipc/core-texts';
import type { Reply } from '../../ipc/invoke';

export type MemoryInfo = Reply<'MemoryInfo'>;
export type CommitStatus = Reply<'CommitStatus'>;
export type SwapInfo = Reply<'PagefileInfo'>;
export type ProcessGroup = Reply<'ReclaimCandidates'>['groups'][number];
export type ReclaimCandidates = Reply<'ReclaimCandidates'>;

export type PanelProbe = DiagnosticReport['browser']['panels'][number];

// What the self-check found of one browser panel, in the user's words.
export function panelState(p: PanelProbe): string {
  if (p.eval_roundtrip_ok) return t('health.panelAnswers');
  const error = p.eval_error ?? '';
  // The self-check's own words (a timeout, a panel not reached) are said by code; any other
  // failure is the page's or the browser's.
  return recognise(error) ? coreText(error) : t('health.panelFailed', { error });
}

export type DiagnosticReport = Reply<'DiagnosticReport'>;
export type PathDiagnostics = Reply<'PathDiagnostics'>;

export function mib(bytes: number): number {
  return Math.floor(bytes / 1048576);
}

// The report as the text file of the bundle: the figures first, then the PATH check, then the
// log tails, each under its heading.
export function reportText(r: DiagnosticReport, path: PathDiagnostics | null, now: Date): string {
  const lines = [
    `Tarnlex ${r.app_version} diagnostics, ${now.toISOString()}`,
    `system: ${r.os} ${r.arch}`,
    `web engine: ${r.webview2_version ?? 'unknown'} (at start ${r.webview_runtime.baseline_version ?? 'unknown'}${r.webview_runtime.changed ? ', updated since' : ''})`,
    `uptime: ${r.uptime_secs} s`,
    `page heartbeats: ${r.frontend_heartbeat_count}, last ${r.frontend_heartbeat_age_secs} s ago`,
    `terminals: ${r.active_pty_count}`,
    `sessions in the database: ${r.db_session_count} (${mib(r.db_size_bytes)} MiB)`,
    `memory: ${r.memory_usage_percent.toFixed(1)}% used of ${mib(r.total_memory)} MiB`,
    `log folder: ${r.log_dir}`,
    `loaded engine libraries: ${r.loaded_runtime_modules.join(', ') || 'none'}`,
    `browser (${r.browser.backend}): ${r.browser.panels.map((p) => `${p.label} ${p.probed ? (p.eval_roundtrip_ok ? 'answers' : (p.eval_error ?? 'failed')) : 'not probed'}`).join('; ') || 'no panel open'}`,
  ];
  for (const e of r.browser.recent_errors) lines.push(`browser failure at ${e.at_uptime_secs} s: ${e.tool} ${e.label ?? ''} [${e.kind}] ${e.message}`);
  if (path) {
    lines.push('', '== PATH ==', path.process_path, '', '== tools ==');
    for (const t of path.tool_checks)
      lines.push(`${t.display_name}: ${t.is_installed ? `${t.version ?? 'installed'} at ${t.which_path ?? '?'}` : 'not found'}`);
  }
  lines.push('', '== start-up log ==', r.recent_startup_log, '', '== crash log ==', r.recent_panic_log || '(empty)');
  return lines.join('\n') + '\n';
}

// Where the bundle is suggested: the home folder, named by the day.
export function bundleName(now: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `tarnlex-diagnostics-${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}-${p(now.getHours())}${p(now.getMinutes())}.zip`;
}
