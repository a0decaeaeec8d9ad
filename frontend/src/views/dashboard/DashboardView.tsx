// The dashboard: the session counts as cards, the busiest projects, a calendar heat map of the
// last half year, a chart of sessions per day, the token statistics and the usage report.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, type Reply } from '../../ipc/invoke';
import { Loading } from '../../kit/States';
import { Card } from './Card';
import { DailyChart } from './Chart';
import { ReportPanel } from './Report';
import { loadTokenStats, TokenStatsPanel } from './TokenStats';
import { heatmapWeeks, type ActivityDay } from './model';

type DashboardStats = Reply<'DashboardStats'>;

const HEATMAP_DAYS = 182;
const stats = signal<DashboardStats | null>(null);
const activity = signal<ActivityDay[] | null>(null);

export function loadDashboard(): void {
  invoke('get_dashboard_stats').then((s) => (stats.value = s), report);
  invoke('get_activity_heatmap', { days: HEATMAP_DAYS }).then((a) => (activity.value = a), report);
  void loadTokenStats();
}

function Heatmap({ days }: { days: ActivityDay[] }) {
  const weeks = heatmapWeeks(days, new Date(), Math.ceil(HEATMAP_DAYS / 7));
  return (
    <div class="heatmap" role="grid" aria-label={t('dashboard.heatmap')}>
      {weeks.map((col, i) => (
        <div key={i} class="heat-col" role="row">
          {col.map((c) => (
            <span key={c.date} role="gridcell" class={`heat l${c.level}`} aria-label={t('dashboard.dayCount', { date: c.date, n: c.count })} title={t('dashboard.dayCount', { date: c.date, n: c.count })} />
          ))}
        </div>
      ))}
    </div>
  );
}

export function DashboardMain() {
  const s = stats.value;
  const a = activity.value;
  return (
    <div class="page dashboard">
      <h2>{t('view.dashboard')}</h2>
      {!s ? (
        <Loading />
      ) : (
        <div class="cards">
          <Card label={t('dashboard.today')} value={s.today_sessions} />
          <Card label={t('dashboard.week')} value={s.week_sessions} />
          <Card label={t('dashboard.month')} value={s.month_sessions} />
          <Card label={t('dashboard.total')} value={s.total_sessions} />
          <Card label={t('dashboard.active')} value={s.active_sessions} />
          <Card label={t('dashboard.streak')} value={s.streak_days} />
          <Card label={t('dashboard.snippets')} value={s.total_snippets} />
        </div>
      )}
      <h3>{t('dashboard.heatmap')}</h3>
      {a ? <Heatmap days={a} /> : <Loading />}
      <h3>{t('dashboard.perDay')}</h3>
      {a && <DailyChart days={a} label={t('dashboard.perDay')} />}
      {s && s.top_projects.length > 0 && (
        <>
          <h3>{t('dashboard.topProjects')}</h3>
          <ol class="top-projects">
            {s.top_projects.map((p) => (
              <li key={p.path} class="mono">
                {p.path} <span class="muted">{t('dashboard.uses', { n: p.use_count })}</span>
              </li>
            ))}
          </ol>
        </>
      )}
      <TokenStatsPanel />
      <ReportPanel />
    </div>
  );
}
