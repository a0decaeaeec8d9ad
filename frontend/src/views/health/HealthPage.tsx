// Settings → Health: memory, swap and the pressure level; the programs that hold the most memory
// with a forced close after a confirmation; the self-check report, the PATH check, the bundle and
// the log folder; Claude Code's variables in the application's own environment, which override every
// profile, with their removal. The core's refusals are shown as they come.
import { useEffect, useState } from 'preact/hooks';

import { confirm } from '../../app/dialogs';
import { report, toast } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { chooseSavePath } from '../../kit/folder';
import { TextField } from '../../kit/fields';
import { Empty, Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import {
  bundleName,
  mib,
  panelState,
  reportText,
  type CommitStatus,
  type DiagnosticReport,
  type MemoryInfo,
  type PathDiagnostics,
  type ProcessGroup,
  type ReclaimCandidates,
  type SwapInfo,
} from './model';

function Memory() {
  const [memory, setMemory] = useState<MemoryInfo | null>(null);
  const [commit, setCommit] = useState<CommitStatus | null | undefined>(undefined);
  const [swap, setSwap] = useState<SwapInfo | null | undefined>(undefined);
  const load = () => {
    invoke('get_memory_info').then(setMemory, report);
    invoke('get_commit_status').then(setCommit, report);
    invoke('get_pagefile_info').then(setSwap, report);
  };
  useEffect(load, []);
  if (!memory || commit === undefined || swap === undefined) return <Loading />;
  return (
    <section aria-label={t('health.memory')}>
      <h3>{t('health.memory')}</h3>
      <dl class="summary">
        <dt>{t('health.physical')}</dt>
        <dd>{t('health.physicalOf', { used: memory.usage_percent.toFixed(1), total: mib(memory.total_memory), free: mib(memory.available_memory) })}</dd>
        <dt>{t('health.commit')}</dt>
        <dd>{commit ? t('health.commitOf', { free: commit.available_commit_mb, total: commit.total_commit_mb }) : t('health.unknown')}</dd>
        <dt>{t('health.level')}</dt>
        <dd class={commit && commit.level !== 'normal' ? 'warn' : 'ok'} aria-label={t('health.level')} data-level={commit?.level ?? ''}>
          {commit ? t(`health.level.${commit.level}` as MessageKey) : t('health.unknown')}
        </dd>
        <dt>{t('health.swap')}</dt>
        <dd>
          {swap
            ? t('health.swapOf', { size: swap.initialMb, free: swap.freeDiskMb })
            : t('health.noSwap')}
          {swap?.undersized && <div class="hint">{t('health.swapAdvice', { initial: swap.suggestedInitialMb, maximum: swap.suggestedMaximumMb })}</div>}
        </dd>
      </dl>
      <div class="health-row">
        <button onClick={load}>{t('health.refreshMemory')}</button>
        <button onClick={() => invoke('trim_webview_memory').then(() => toast(t('health.trimmed')), report)}>{t('health.trim')}</button>
      </div>
    </section>
  );
}

function Reclaim() {
  const [minMb, setMinMb] = useState('200');
  const [list, setList] = useState<ReclaimCandidates | null>(null);
  const [busy, setBusy] = useState(false);
  const load = () => {
    const n = Number.parseInt(minMb, 10);
    invoke('list_reclaim_candidates', { minMb: Number.isFinite(n) && n >= 0 ? n : 200 }).then(setList, report);
  };
  useEffect(load, []);
  const close = async (g: ProcessGroup) => {
    const body = (
      <>
        <p>{t('health.closeBody', { count: g.count, mb: g.commitMb })}</p>
        {g.risky && <p class="health-warn">{t('health.riskyWarning')}</p>}
      </>
    );
    if (!(await confirm(t('health.closeQuestion', { name: g.name }), body, { danger: true, okLabel: t('health.close') }))) return;
    setBusy(true);
    try {
      const r = await invoke('close_processes_forcefully', { pids: g.pids });
      toast(r.survivors.length ? t('health.closedSome', { closed: r.closed, left: r.survivors.length }) : t('health.closedAll', { closed: r.closed }));
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
      load();
    }
  };
  return (
    <section aria-label={t('health.reclaim')}>
      <h3>{t('health.reclaim')}</h3>
      <div class="health-row">
        <TextField label={t('health.minMb')} value={minMb} onInput={setMinMb} onEnter={load} />
        <button onClick={load}>{t('health.refreshList')}</button>
      </div>
      {!list ? (
        <Loading />
      ) : (
        <>
          <p class="hint">{t('health.own', { count: list.ownProcessCount, mb: list.ownCommitMb })}</p>
          {list.groups.length === 0 ? (
            <Empty>{t('health.noGroups')}</Empty>
          ) : (
            <Table<ProcessGroup>
              label={t('health.reclaimTable')}
              rows={list.groups}
              rowKey={(g) => g.name + g.pids[0]}
              columns={[
                { title: t('health.program'), cell: (g) => <>{g.name}{g.risky && <span class="health-tag"> {t('health.risky')}</span>}</> },
                { title: t('health.processes'), cell: (g) => String(g.count) },
                { title: t('health.commitMb'), cell: (g) => String(g.commitMb) },
                { title: t('health.residentMb'), cell: (g) => String(g.workingSetMb) },
                { title: t('health.windows'), cell: (g) => g.windowTitles.join(' · ') },
                {
                  title: '',
                  cell: (g) => (
                    <button class="danger" disabled={busy || g.blockedCount === g.count} aria-label={t('health.closeOf', { name: g.name })} onClick={() => void close(g)}>
                      {g.blockedCount === g.count ? t('health.blocked') : t('health.close')}
                    </button>
                  ),
                },
              ]}
            />
          )}
        </>
      )}
    </section>
  );
}

function Diagnostics() {
  const [rep, setRep] = useState<DiagnosticReport | null>(null);
  const [path, setPath] = useState<PathDiagnostics | null>(null);
  const [running, setRunning] = useState(false);
  const run = async () => {
    setRunning(true);
    try {
      const [r, p] = await Promise.all([invoke('collect_diagnostics'), invoke('get_path_diagnostics')]);
      setRep(r);
      setPath(p);
      // A line in the log only; the report is already on screen.
      void invoke('log_diagnostic_event', { event: 'diagnostics collected' }).catch(() => undefined);
    } catch (e) {
      report(e);
    } finally {
      setRunning(false);
    }
  };
  const exportBundle = async () => {
    // Only to prefill the path: without it the suggestion is the bare file name.
    const claudeHome = await invoke('get_claude_home_dir').catch(() => '');
    const folder = claudeHome.replace(/\/[^/]*\/?$/, '');
    const now = new Date();
    const savePath = await chooseSavePath(t('health.bundleTitle'), `${folder ? folder + '/' : ''}${bundleName(now)}`);
    if (!savePath) return;
    try {
      const n = await invoke('export_diagnostic_bundle', { savePath, report: rep ? reportText(rep, path, now) : undefined });
      toast(t('health.bundleDone', { n, path: savePath }));
    } catch (e) {
      report(e);
    }
  };
  return (
    <section aria-label={t('health.diagnostics')}>
      <h3>{t('health.diagnostics')}</h3>
      <div class="health-row">
        <button disabled={running} onClick={() => void run()}>{running ? t('health.running') : t('health.run')}</button>
        <button onClick={() => void exportBundle()}>{t('health.bundle')}</button>
        <button onClick={() => invoke('open_log_dir').catch(report)}>{t('health.openLogs')}</button>
      </div>
      {rep && (
        <dl class="summary" aria-label={t('health.report')}>
          <dt>{t('health.system')}</dt>
          <dd>{`Tarnlex ${rep.app_version} · ${rep.os} ${rep.arch}`}</dd>
          <dt>{t('health.engine')}</dt>
          <dd class={rep.webview_runtime.changed ? 'warn' : ''}>
            {rep.webview2_version ?? t('health.unknown')}
            {rep.webview_runtime.changed && ` — ${t('health.engineChanged', { from: rep.webview_runtime.baseline_version ?? '?' })}`}
          </dd>
          <dt>{t('health.uptime')}</dt>
          <dd>{t('health.uptimeOf', { s: rep.uptime_secs, n: rep.frontend_heartbeat_count, age: rep.frontend_heartbeat_age_secs })}</dd>
          <dt>{t('health.terminals')}</dt>
          <dd>{String(rep.active_pty_count)}</dd>
          <dt>{t('health.database')}</dt>
          <dd>{t('health.databaseOf', { n: rep.db_session_count, mb: mib(rep.db_size_bytes) })}</dd>
          <dt>{t('health.panels')}</dt>
          <dd>
            {rep.browser.panels.length === 0 ? (
              t('health.noPanels')
            ) : (
              <ul class="health-list" aria-label={t('health.panels')}>
                {rep.browser.panels.map((p) => (
                  <li key={p.label} class={p.eval_roundtrip_ok ? '' : 'warn'}>
                    <span class="mono">{p.label}</span>: {panelState(p)}
                  </li>
                ))}
              </ul>
            )}
          </dd>
          {rep.browser.recent_errors.length > 0 && (
            <>
              <dt>{t('health.browserFailures')}</dt>
              <dd>
                <ul class="health-list" aria-label={t('health.browserFailures')}>
                  {rep.browser.recent_errors.map((e, i) => (
                    <li key={i}>
                      <span class="mono">{e.tool}</span> {e.label ?? ''}: {e.message}
                    </li>
                  ))}
                </ul>
              </dd>
            </>
          )}
          <dt>{t('health.logDir')}</dt>
          <dd class="mono">{rep.log_dir}</dd>
          <dt>{t('health.startupLog')}</dt>
          <dd>
            <pre class="log-tail">{rep.recent_startup_log || t('health.empty')}</pre>
          </dd>
          <dt>{t('health.panicLog')}</dt>
          <dd>
            <pre class="log-tail">{rep.recent_panic_log || t('health.empty')}</pre>
          </dd>
        </dl>
      )}
      {path && (
        <>
          <h4>{t('health.path')}</h4>
          <p class="hint mono">{path.path_entries.map((e) => (e.exists ? e.path : `${e.path} ✗`)).join(' : ')}</p>
          <Table
            label={t('health.toolsTable')}
            rows={path.tool_checks}
            rowKey={(c) => c.id}
            columns={[
              { title: t('health.tool'), cell: (c) => c.display_name },
              { title: t('health.version'), cell: (c) => c.version ?? '' },
              { title: t('health.found'), cell: (c) => <span class="mono">{c.which_path ?? t('health.notFound')}</span> },
            ]}
          />
        </>
      )}
    </section>
  );
}

// A variable set where Tarnlex was started outranks the active profile in every Claude Code the
// application starts; removing it here holds for this run, the login's own environment is untouched.
function EnvConflicts() {
  const [vars, setVars] = useState<string[] | null>(null);
  const load = () => void invoke('check_env_conflicts').then((found) => setVars(Object.keys(found)), report);
  useEffect(load, []);
  const remove = async (key: string) => {
    try {
      await invoke('remove_env_var', { key });
      toast(t('health.envRemoved', { key }));
    } catch (e) {
      report(e);
    }
    load();
  };
  return (
    <section aria-label={t('health.env')}>
      <h3>{t('health.env')}</h3>
      {!vars ? (
        <Loading />
      ) : vars.length === 0 ? (
        <Empty>{t('health.envNone')}</Empty>
      ) : (
        <>
          <p class="hint">{t('health.envHint')}</p>
          <ul class="health-list" aria-label={t('health.env')}>
            {vars.map((key) => (
              <li key={key}>
                <span class="mono">{key}</span>{' '}
                <button aria-label={t('health.envRemove', { key })} onClick={() => void remove(key)}>
                  {t('health.envRemoveShort')}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

export function HealthPage() {
  return (
    <>
      <Memory />
      <EnvConflicts />
      <Reclaim />
      <Diagnostics />
    </>
  );
}
