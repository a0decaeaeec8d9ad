// Codex's own views beyond the shared sections: its approval policy (the standing rules that
// answer its approval requests, switched on or off or deleted here), the reasoning-effort
// catalogue of its models, and the usage windows of a ChatGPT login as bars with their reset times.
import { useEffect, useState } from 'preact/hooks';

import { errorText } from '../../app/toasts';
import { workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { invoke, type Reply } from '../../ipc/invoke';
import { ErrorState, Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import { Rules } from '../codex/CodexView';
import { loadRules } from '../codex/store';
import { ws } from './store';

type RateLimits = Reply<'CodexRateLimits'>;
type LimitWindow = NonNullable<RateLimits['fiveHour']>;
type EffortCatalog = Reply<'CodexEffortCatalog'>;

function Bar({ label, w }: { label: string; w: LimitWindow }) {
  const used = Math.max(0, Math.min(100, w.usedPercent));
  return (
    <div class="limit">
      <span>{label}</span>
      <progress max={100} value={used} aria-label={label} />
      <span>{t('agents.codex.used', { n: used.toFixed(0) })}</span>
      {w.resetsAt && <span class="muted">{t('agents.codex.resets', { time: new Date(w.resetsAt * 1000).toLocaleString() })}</span>}
    </div>
  );
}

function Limits() {
  const [limits, setLimits] = useState<RateLimits | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const load = () => {
    setError(null);
    setLimits(undefined);
    invoke('get_codex_rate_limits', { workspaceId: ws() }).then(setLimits, (e) => setError(errorText(e)));
  };
  useEffect(load, [workspace.value]);
  return (
    <section aria-label={t('agents.codex.limits')}>
      <h4>{t('agents.codex.limits')}</h4>
      {error ? (
        <ErrorState text={error} retry={load} />
      ) : limits === undefined ? (
        <Loading />
      ) : limits === null ? (
        <p class="muted">{t('agents.codex.noLimits')}</p>
      ) : (
        <>
          {limits.planType && <p>{t('agents.codex.plan', { plan: limits.planType })}</p>}
          {limits.fiveHour && <Bar label={t('agents.codex.fiveHour')} w={limits.fiveHour} />}
          {limits.weekly && <Bar label={t('agents.codex.weekly')} w={limits.weekly} />}
        </>
      )}
    </section>
  );
}

function Efforts() {
  const [c, setC] = useState<EffortCatalog | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke('get_codex_effort_catalog').then(setC, (e) => setError(errorText(e)));
  }, []);
  if (error) return <ErrorState text={error} />;
  if (!c) return <Loading />;
  return (
    <section aria-label={t('agents.codex.efforts')}>
      <h4>{t('agents.codex.efforts')}</h4>
      <p class="hint">{t('agents.codex.configured', { model: c.configured_model ?? '—', effort: c.configured_effort ?? '—' })}</p>
      <Table
        label={t('agents.codex.efforts')}
        rowKey={(m) => m.slug}
        rows={c.models.filter((m) => !m.hidden)}
        columns={[
          { title: t('agents.model'), cell: (m) => m.slug, class: 'mono' },
          { title: t('agents.codex.supported'), cell: (m) => m.supported.join(', ') },
          { title: t('agents.codex.default'), cell: (m) => m.default_effort ?? '—' },
        ]}
      />
    </section>
  );
}

function ApprovalPolicy() {
  useEffect(() => void loadRules(), []);
  return <Rules />;
}

// In the order they load, so that nothing drawn late pushes away what someone is already
// working in: the rules from our own database, the efforts from Codex's model cache, the limits
// last (they ask a Codex app-server, which can take seconds).
export function CodexExtras() {
  return (
    <section class="agent-section" aria-label={t('agents.extras')}>
      <ApprovalPolicy />
      <Efforts />
      <Limits />
    </section>
  );
}
