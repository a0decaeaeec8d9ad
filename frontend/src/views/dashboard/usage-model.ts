// The token statistics and report rules without the DOM: reply types, number and cost texts, the
// daily series the charts draw, and the report's default period.
import type { Reply } from '../../ipc/invoke';
import { isoDate } from './model';

export type TokenStatsOverview = Reply<'TokenStatsOverview'>;
export type DailyStat = TokenStatsOverview['daily_stats'][number];
export type ModelStat = TokenStatsOverview['model_stats'][number];
export type ProjectStat = TokenStatsOverview['project_stats'][number];

export type StatsTool = 'claude-code' | 'codex';

// "1,234,567": counts are exact, so no rounding to "1.2M".
export function tokenText(n: number): string {
  return Math.round(n).toLocaleString('en-US');
}

export function costText(usd: number): string {
  return `$${usd.toFixed(2)}`;
}

// One value per day, oldest first: the tokens a day spent (input and output) and its cost.
export function dailySeries(days: readonly DailyStat[]): { tokens: { date: string; count: number }[]; cost: { date: string; count: number }[] } {
  const sorted = [...days].sort((a, b) => a.date.localeCompare(b.date));
  return {
    tokens: sorted.map((d) => ({ date: d.date, count: d.input_tokens + d.output_tokens })),
    cost: sorted.map((d) => ({ date: d.date, count: d.cost_usd })),
  };
}

// The report's period when the user has not chosen one: the last 30 days, today included.
export function defaultPeriod(today: Date): { start: string; end: string } {
  const start = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 29);
  return { start: isoDate(start), end: isoDate(today) };
}

// Dates the core compares as text: both YYYY-MM-DD and the start not after the end.
export function periodError(start: string, end: string): 'format' | 'order' | null {
  const day = /^\d{4}-\d{2}-\d{2}$/;
  if (!day.test(start) || !day.test(end)) return 'format';
  return start > end ? 'order' : null;
}
