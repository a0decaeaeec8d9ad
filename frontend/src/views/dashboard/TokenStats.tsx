// Token statistics of Claude Code or Codex: totals, tokens and cost per day, and the tables by
// model and by project, from the core's scan of the transcripts.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { Empty, Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import { Card } from './Card';
import { DailyChart } from './Chart';
import { costText, dailySeries, tokenText, type ModelStat, type ProjectStat, type StatsTool, type TokenStatsOverview } from './usage-model';

const TOOLS: { id: StatsTool; name: string; command: 'get_token_stats' | 'get_codex_token_stats' }[] = [
  { id: 'claude-code', name: 'Claude Code', command: 'get_token_stats' },
  { id: 'codex', name: 'Codex', command: 'get_codex_token_stats' },
];

const tool = signal<StatsTool>('claude-code');
const overview = signal<TokenStatsOverview | null>(null);
const busy = signal(false);
let request = 0;

// A scan can take a while on years of transcripts: only the answer to the latest request is shown.
export async function loadTokenStats(forceRefresh = false): Promise<void> {
  const mine = ++request;
  const command = TOOLS.find((x) => x.id === tool.value)!.command;
  busy.value = true;
  try {
    const answer = await invoke(command, { forceRefresh });
    if (mine === request) overview.value = answer;
  } catch (e) {
    if (mine === request) report(e);
  } finally {
    if (mine === request) busy.value = false;
  }
}

function choose(id: StatsTool): void {
  if (tool.value === id) return;
  tool.value = id;
  overview.value = null;
  void loadTokenStats();
}

export function TokenStatsPanel() {
  const o = overview.value;
  const series = o ? dailySeries(o.daily_stats) : null;
  return (
    <section class="token-stats" aria-label={t('stats.title')}>
      <div class="page-head">
        <h3>{t('stats.title')}</h3>
        <div class="segmented" role="group" aria-label={t('stats.tool')}>
          {TOOLS.map((x) => (
            <button key={x.id} type="button" aria-pressed={tool.value === x.id} onClick={() => choose(x.id)}>
              {x.name}
            </button>
          ))}
        </div>
        <button type="button" aria-label={t('stats.refresh')} disabled={busy.value} onClick={() => void loadTokenStats(true)}>
          {busy.value ? t('stats.scanning') : t('stats.refresh')}
        </button>
      </div>
      {!o ? (
        <Loading />
      ) : o.total_sessions === 0 && o.daily_stats.length === 0 ? (
        <Empty>{t('stats.none')}</Empty>
      ) : (
        <>
          <div class="cards">
            <Card label={t('stats.input')} value={tokenText(o.total_input_tokens)} />
            <Card label={t('stats.output')} value={tokenText(o.total_output_tokens)} />
            <Card label={t('stats.cacheWrite')} value={tokenText(o.total_cache_creation_tokens)} />
            <Card label={t('stats.cacheRead')} value={tokenText(o.total_cache_read_tokens)} />
            <Card label={t('stats.cost')} value={costText(o.total_cost_usd)} />
            <Card label={t('stats.sessions')} value={o.total_sessions} />
            <Card label={t('stats.messages')} value={o.total_messages} />
          </div>
          <h4>{t('stats.tokensPerDay')}</h4>
          <DailyChart days={series!.tokens} label={t('stats.tokensPerDay')} format={tokenText} />
          <h4>{t('stats.costPerDay')}</h4>
          <DailyChart days={series!.cost} label={t('stats.costPerDay')} format={costText} />
          <div class="stats-tables">
            <Table<ModelStat>
              label={t('stats.models')}
              rows={o.model_stats}
              rowKey={(r) => r.model}
              columns={[
                { title: t('stats.model'), cell: (r) => r.model },
                { title: t('stats.sessions'), cell: (r) => r.session_count, class: 'num' },
                { title: t('stats.input'), cell: (r) => tokenText(r.input_tokens), class: 'num' },
                { title: t('stats.output'), cell: (r) => tokenText(r.output_tokens), class: 'num' },
                { title: t('stats.cost'), cell: (r) => costText(r.cost_usd), class: 'num' },
              ]}
            />
            <Table<ProjectStat>
              label={t('stats.projects')}
              rows={o.project_stats}
              rowKey={(r) => r.project}
              columns={[
                { title: t('stats.project'), cell: (r) => <span class="mono">{r.project}</span> },
                { title: t('stats.sessions'), cell: (r) => r.session_count, class: 'num' },
                { title: t('stats.input'), cell: (r) => tokenText(r.input_tokens), class: 'num' },
                { title: t('stats.output'), cell: (r) => tokenText(r.output_tokens), class: 'num' },
                { title: t('stats.cost'), cell: (r) => costText(r.cost_usd), class: 'num' },
              ]}
            />
          </div>
        </>
      )}
    </section>
  );
}
