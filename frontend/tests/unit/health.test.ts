import assert from 'node:assert/strict';
import { test } from 'node:test';

import { langOverride } from '../../src/i18n';
import { bundleName, panelState, reportText, type DiagnosticReport, type PathDiagnostics } from '../../src/views/health/model';

const report: DiagnosticReport = {
  app_version: '6.0.3',
  os: 'linux',
  arch: 'x86_64',
  webview2_version: '2.48.3-1',
  uptime_secs: 90,
  frontend_heartbeat_count: 4,
  frontend_heartbeat_age_secs: 2,
  active_pty_count: 1,
  db_session_count: 3,
  db_size_bytes: 5 * 1048576 + 10,
  memory_usage_percent: 41.25,
  total_memory: 8 * 1073741824,
  available_memory: 4 * 1073741824,
  recent_startup_log: 'setup 开始\nsetup 完成',
  recent_panic_log: '',
  log_dir: '/home/u/.local/share/app/logs',
  browser: {
    backend: 'cdp',
    native_capture_supported: false,
    panels: [
      { label: 'embed-a', probed: true, eval_roundtrip_ok: true, eval_error: null, monitor_installed: false },
      { label: 'embed-b', probed: true, eval_roundtrip_ok: false, eval_error: '[timeout] 自检求值超时（3000ms）', monitor_installed: false },
      { label: 'embed-c', probed: false, eval_roundtrip_ok: false, eval_error: '未探测：自检总预算已用尽（多半是前面的面板卡住了）', monitor_installed: false },
    ],
    recent_errors: [{ tool: 'browser_click', kind: 'notfound', message: '未找到元素: #go', label: 'embed-a', at_uptime_secs: 42 }],
  },
  webview_runtime: { baseline_version: '2.48.1-1', current_version: '2.48.3-1', changed: true, supported: true },
  loaded_runtime_modules: [],
};

test('the bundle\'s report text carries the figures, the tools and the log tails in order', () => {
  const path: PathDiagnostics = {
    process_path: '/usr/bin:/bin',
    enhanced_path: '/usr/bin:/bin',
    path_entries: [],
    user_shell: '/bin/bash',
    shell_path_ok: true,
    shell_path: '/usr/bin',
    tool_checks: [
      { id: 'claude-code', display_name: 'Claude Code', executable: 'claude', version: '1.0.0', which_path: '/usr/bin/claude', is_installed: true, error: null },
      { id: 'codex', display_name: 'Codex', executable: 'codex', version: null, which_path: null, is_installed: false, error: null },
    ],
    os: 'linux',
    arch: 'x86_64',
  };
  const text = reportText(report, path, new Date('2026-12-15T09:00:00Z'));
  const lines = text.split('\n');
  assert.equal(lines[0], 'Tarnlex 6.0.3 diagnostics, 2026-12-15T09:00:00.000Z');
  assert.ok(lines.includes('web engine: 2.48.3-1 (at start 2.48.1-1, updated since)'));
  assert.ok(lines.includes('sessions in the database: 3 (5 MiB)'));
  assert.ok(lines.includes('memory: 41.3% used of 8192 MiB'));
  assert.ok(lines.includes('Claude Code: 1.0.0 at /usr/bin/claude'));
  assert.ok(lines.includes('Codex: not found'));
  assert.ok(lines.includes('browser (cdp): embed-a answers; embed-b [timeout] 自检求值超时（3000ms）; embed-c not probed'));
  assert.ok(lines.includes('browser failure at 42 s: browser_click embed-a [notfound] 未找到元素: #go'));
  assert.ok(text.indexOf('== tools ==') < text.indexOf('== start-up log ==\nsetup 开始\nsetup 完成'));
  assert.ok(text.endsWith('== crash log ==\n(empty)\n'));
  assert.ok(!reportText(report, null, new Date()).includes('== tools =='));
});

test('the bundle is named by the local day and minute', () => {
  assert.equal(bundleName(new Date(2026, 0, 5, 7, 3)), 'tarnlex-diagnostics-20260105-0703.zip');
});

test('each browser panel\'s state is said in the user\'s words', () => {
  langOverride.value = 'en';
  try {
    const [answers, timeout, notProbed] = report.browser.panels;
    assert.equal(panelState(answers), 'answers');
    assert.equal(panelState(timeout), 'did not answer within 3000 ms');
    assert.equal(panelState(notProbed), "not checked: the self-check's time ran out on an earlier panel");
    assert.equal(panelState({ label: 'embed-d', probed: true, eval_roundtrip_ok: false, eval_error: '[error] boom', monitor_installed: false }), 'failed: [error] boom');
  } finally {
    langOverride.value = '';
  }
});
