import type { Reply } from '../../ipc/invoke';
// The heat map's layout without the DOM: days of the last weeks in columns of seven (Monday
// first), each with its count and a level 0–4 relative to the busiest day.
export type ActivityDay = Reply<'ActivityDay'>;

export interface Cell {
  date: string;
  count: number;
  level: 0 | 1 | 2 | 3 | 4;
}

export function isoDate(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

export function heatmapWeeks(days: readonly ActivityDay[], today: Date, weeks: number): Cell[][] {
  const counts = new Map(days.map((d) => [d.date, d.count]));
  const max = Math.max(0, ...days.map((d) => d.count));
  const end = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  const mondayOffset = (end.getDay() + 6) % 7;
  const start = new Date(end);
  start.setDate(end.getDate() - mondayOffset - (weeks - 1) * 7);
  const out: Cell[][] = [];
  for (let w = 0; w < weeks; w++) {
    const col: Cell[] = [];
    for (let d = 0; d < 7; d++) {
      const day = new Date(start);
      day.setDate(start.getDate() + w * 7 + d);
      if (day > end) break;
      const date = isoDate(day);
      const count = counts.get(date) ?? 0;
      const level = count === 0 || max === 0 ? 0 : (Math.min(4, Math.ceil((count / max) * 4)) as Cell['level']);
      col.push({ date, count, level });
    }
    out.push(col);
  }
  return out;
}

const DAY_SECONDS = 86400;

// A day's midnight in local time as Unix seconds, where the chart draws its bar.
export function dayStamp(date: string): number {
  return Date.parse(`${date}T00:00:00`) / 1000;
}

// The chart's time scale between `min` and `max` (uPlot's, or a zoom's) over days stamped from
// `first` to `last`: the days shown and half a day beside them. For a lone day uPlot proposes a
// thousand days (its unit is taken for milliseconds while ours are seconds), so nothing reaches
// past the last day.
export function dayScale(min: number, max: number, first: number, last: number): [number, number] {
  return [Math.max(min, first) - DAY_SECONDS / 2, Math.min(max, last) + DAY_SECONDS / 2];
}

// The first and last whole day a scale of `dayScale` shows, as the axis's caption names them.
export function shownDays(from: number, to: number): [string, string] {
  return [isoDate(new Date((from + DAY_SECONDS / 2) * 1000)), isoDate(new Date((to - DAY_SECONDS / 2) * 1000))];
}
