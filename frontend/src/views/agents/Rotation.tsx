// Profile rotation of one tool in the workspace: its configuration, a rotation asked for now, the
// order profiles are tried in (dragged, or moved with the arrow buttons), each profile's state,
// quota and check, and the rotation log.
import { useEffect, useState } from 'preact/hooks';

import { errorText, report, toast } from '../../app/toasts';
import { workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { invoke, type Reply } from '../../ipc/invoke';
import { CheckField, TextField } from '../../kit/fields';
import { Empty, Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import { moved, orderRows, type OrderRow } from './model';
import { rotate, type Rotated } from './rotate';
import { listProfiles, wsId } from './store';
import type { AgentTool } from './tools';

type Config = Reply<'RotationConfig'>;
type QuotaUsage = Reply<'ProfileQuotaUsage'>;
type LogEntry = Reply<'RotationLogEntry'>;

function ConfigForm({ tool }: { tool: AgentTool }) {
  const [c, setC] = useState<Config | null>(null);
  useEffect(() => {
    invoke('get_rotation_config', { workspaceId: wsId(), toolId: tool.id }).then(setC, report);
  }, [tool.id, workspace.value]);
  if (!c) return <Loading />;
  const save = () =>
    invoke('set_rotation_config', { config: c }).then(
      () => toast(t('agents.rotation.saved')),
      (e) => report(e),
    );
  return (
    <section aria-label={t('agents.rotation.config')}>
      <CheckField label={t('agents.rotation.enabled')} checked={c.enabled} onChange={(enabled) => setC({ ...c, enabled })} />
      <TextField label={t('agents.rotation.maxPerHour')} value={String(c.max_switches_per_hour)} onInput={(v) => setC({ ...c, max_switches_per_hour: Number(v) || 0 })} />
      <CheckField label={t('agents.rotation.preflight')} checked={c.preflight_check} onChange={(preflight_check) => setC({ ...c, preflight_check })} />
      <CheckField label={t('agents.rotation.proactive')} checked={c.proactive_enabled} onChange={(proactive_enabled) => setC({ ...c, proactive_enabled })} />
      {c.proactive_enabled && (
        <TextField label={t('agents.rotation.threshold')} value={String(c.proactive_threshold)} onInput={(v) => setC({ ...c, proactive_threshold: Number(v) || 0 })} />
      )}
      <TextField label={t('agents.rotation.resumePrompt')} value={c.resume_prompt} onInput={(resume_prompt) => setC({ ...c, resume_prompt })} multiline rows={3} />
      <button type="button" onClick={() => invoke('get_default_resume_prompt').then((resume_prompt) => setC((cur) => cur && { ...cur, resume_prompt }), report)}>
        {t('agents.rotation.defaultPrompt')}
      </button>
      <button class="primary" onClick={() => void save()}>
        {t('agents.rotation.save')}
      </button>
    </section>
  );
}

function Order({ tool, onNames }: { tool: AgentTool; onNames: (n: Map<string, string>) => void }) {
  const [rows, setRows] = useState<OrderRow[] | null>(null);
  const [dragged, setDragged] = useState<number | null>(null);
  const load = async () => {
    const [profiles, meta] = await Promise.all([listProfiles(tool), invoke('list_rotation_meta', { workspaceId: wsId(), toolId: tool.id })]);
    setRows(orderRows(profiles, meta));
    onNames(new Map(profiles.map((p) => [p.id, p.name])));
  };
  useEffect(() => {
    load().catch(report);
  }, [tool.id, workspace.value]);
  if (!rows) return <Loading />;
  if (!rows.length) return <Empty>{t('agents.noProfiles')}</Empty>;
  const store = async (next: OrderRow[], enrolled?: { id: string; on: boolean }) => {
    setRows(next);
    const entries = next.map((r, i): [string, number, boolean] => [r.profile.id, i, enrolled?.id === r.profile.id ? enrolled.on : (r.meta?.rotation_enrolled ?? true)]);
    await invoke('set_rotation_order', { entries }).catch(report);
    await load().catch(report);
  };
  const available = (id: string) => invoke('mark_profile_available', { profileId: id }).then(load, report);
  const cool = (id: string) => invoke('mark_profile_cooling', { profileId: id, cooledUntil: null, reason: t('agents.rotation.cooledByHand') }).then(load, report);
  return (
    <ol class="list rotation-order" aria-label={t('agents.rotation.order')}>
      {rows.map((r, i) => {
        const state = r.meta?.state ?? 'available';
        return (
          <li
            key={r.profile.id}
            class={`rotation-row state-${state}${dragged === i ? ' dragging' : ''}`}
            aria-label={r.profile.name}
            draggable
            onDragStart={() => setDragged(i)}
            onDragOver={(e) => e.preventDefault()}
            onDrop={() => {
              if (dragged !== null && dragged !== i) void store(moved(rows, dragged, i));
              setDragged(null);
            }}
          >
            <span class="drag-handle" aria-hidden="true">
              ⠿
            </span>
            <span class="order-number">{i + 1}</span>
            <strong>{r.profile.name}</strong>
            <span class={`tool-badge state ${state}`}>{t(state === 'cooling' ? 'agents.rotation.cooling' : state === 'unreachable' ? 'agents.rotation.unreachable' : 'agents.rotation.available')}</span>
            {r.meta?.cooled_until && <span class="muted">{t('agents.rotation.until', { time: r.meta.cooled_until })}</span>}
            {r.meta?.last_error && <span class="field-error">{r.meta.last_error}</span>}
            <Quota tool={tool} profileId={r.profile.id} />
            <label class="check">
              <input type="checkbox" checked={r.meta?.rotation_enrolled ?? true} aria-label={t('agents.rotation.enrolledOf', { name: r.profile.name })} onChange={(e) => void store(rows, { id: r.profile.id, on: e.currentTarget.checked })} />
              {t('agents.rotation.enrolled')}
            </label>
            <button disabled={i === 0} aria-label={t('agents.rotation.upOf', { name: r.profile.name })} onClick={() => void store(moved(rows, i, i - 1))}>
              ↑
            </button>
            <button disabled={i === rows.length - 1} aria-label={t('agents.rotation.downOf', { name: r.profile.name })} onClick={() => void store(moved(rows, i, i + 1))}>
              ↓
            </button>
            <Check profileId={r.profile.id} name={r.profile.name} onDone={() => void load().catch(report)} />
            {state === 'available' ? (
              <button aria-label={t('agents.rotation.coolOf', { name: r.profile.name })} onClick={() => void cool(r.profile.id)}>
                {t('agents.rotation.cool')}
              </button>
            ) : (
              <button aria-label={t('agents.rotation.markAvailableOf', { name: r.profile.name })} onClick={() => void available(r.profile.id)}>
                {t('agents.rotation.markAvailable')}
              </button>
            )}
          </li>
        );
      })}
    </ol>
  );
}

// What the quota monitor last saw of the profile's account; nothing when no account covers it.
function Quota({ tool, profileId }: { tool: AgentTool; profileId: string }) {
  const [usage, setUsage] = useState<QuotaUsage | null>(null);
  useEffect(() => {
    invoke('get_profile_quota_usage', { toolId: tool.id, profileId }).then(setUsage, report);
  }, [tool.id, profileId]);
  if (!usage) return null;
  return (
    <span class="muted" title={usage.detail}>
      {t('agents.rotation.used', { percent: Math.round(usage.usedPercent) })}
      {usage.resetsAt && ` · ${t('agents.rotation.resets', { time: usage.resetsAt })}`}
    </span>
  );
}

// The check a rotation runs before it switches, on demand; a failed one marks the profile unreachable.
function Check({ profileId, name, onDone }: { profileId: string; name: string; onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try {
      toast(t((await invoke('preflight_rotation_profile', { profileId })) ? 'agents.rotation.checkOk' : 'agents.rotation.checkFailed', { name }));
      onDone();
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <button disabled={busy} aria-label={t('agents.rotation.checkOf', { name })} onClick={() => void run()}>
      {busy ? t('agents.rotation.checking') : t('agents.rotation.check')}
    </button>
  );
}

function rotatedText(r: Rotated): string {
  if (r.reason === 'ok') return t('agents.rotation.rotated', { name: r.name });
  if (r.reason === 'throttled') return t('agents.rotation.throttled', { count: r.switchesLastHour });
  return t(r.reason === 'disabled' ? 'agents.rotation.disabled' : 'agents.rotation.exhausted');
}

function RotateNow({ tool, onDone }: { tool: AgentTool; onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const run = async () => {
    setBusy(true);
    try {
      const r = await rotate(tool, { trigger: 'manual' });
      setOutcome({ ok: r.reason === 'ok', text: rotatedText(r) });
    } catch (e) {
      setOutcome({ ok: false, text: errorText(e) });
    } finally {
      setBusy(false);
      onDone();
    }
  };
  return (
    <div class="field-row">
      <button class="primary" disabled={busy} onClick={() => void run()}>
        {t('agents.rotation.rotateNow')}
      </button>
      {outcome && (
        <span role="status" class={outcome.ok ? 'ok' : 'error'}>
          {outcome.text}
        </span>
      )}
    </div>
  );
}

function Log({ tool, names }: { tool: AgentTool; names: Map<string, string> }) {
  const [log, setLog] = useState<LogEntry[] | null>(null);
  useEffect(() => {
    invoke('list_rotation_log', { workspaceId: wsId(), toolId: tool.id, limit: 50 }).then(setLog, report);
  }, [tool.id, workspace.value]);
  if (!log) return <Loading />;
  if (!log.length) return <p class="muted">{t('agents.rotation.noLog')}</p>;
  const name = (id: string | null) => (id ? (names.get(id) ?? id) : '—');
  return (
    <Table
      label={t('agents.rotation.log')}
      rowKey={(r) => String(r.id)}
      rows={log}
      columns={[
        { title: t('agents.rotation.when'), cell: (r) => r.created_at },
        { title: t('agents.rotation.trigger'), cell: (r) => r.trigger },
        { title: t('agents.rotation.switch'), cell: (r) => `${name(r.from_profile)} → ${name(r.to_profile)}` },
        { title: t('agents.rotation.outcome'), cell: (r) => r.outcome },
        { title: t('agents.rotation.detail'), cell: (r) => r.detail ?? '' },
      ]}
    />
  );
}

export function Rotation({ tool }: { tool: AgentTool }) {
  const [names, setNames] = useState<Map<string, string>>(new Map());
  // Raised after a rotation, so the order's states and the log are read again.
  const [round, setRound] = useState(0);
  return (
    <section class="agent-section" aria-label={t('agents.rotation')}>
      <ConfigForm tool={tool} />
      <RotateNow tool={tool} onDone={() => setRound((n) => n + 1)} />
      <h4>{t('agents.rotation.order')}</h4>
      <p class="hint">{t('agents.rotation.orderHint')}</p>
      <Order key={round} tool={tool} onNames={setNames} />
      <h4>{t('agents.rotation.log')}</h4>
      <Log key={round} tool={tool} names={names} />
    </section>
  );
}
