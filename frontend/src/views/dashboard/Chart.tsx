// Values per day as a bar chart (uPlot, loaded on first use). The canvas says nothing to a screen
// reader, so the same values are also in a table only they (and tests) read, its caption naming
// the days the time axis spans.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../../i18n';
import { dayScale, dayStamp, shownDays, type ActivityDay } from './model';

export function DailyChart({ days, label, format = String }: { days: readonly ActivityDay[]; label: string; format?: (n: number) => string }) {
  const host = useRef<HTMLDivElement>(null);
  const [span, setSpan] = useState<[string, string] | null>(null);
  const sorted = [...days].sort((a, b) => a.date.localeCompare(b.date));
  useEffect(() => {
    let plot: { destroy(): void } | null = null;
    let live = true;
    void import('uplot').then(({ default: UPlot }) => {
      if (!live || !host.current) return;
      const xs = sorted.map((d) => dayStamp(d.date));
      const ys = sorted.map((d) => d.count);
      const color = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() || '#6aa8ff';
      plot = new UPlot(
        {
          width: Math.max(320, host.current.clientWidth),
          height: 200,
          legend: { show: false },
          scales: { x: { time: true, range: (_u, min, max) => (xs.length ? dayScale(min, max, xs[0], xs[xs.length - 1]) : [min, max]) } },
          hooks: {
            setScale: [(u, key) => void (key === 'x' && u.scales.x.min != null && u.scales.x.max != null && setSpan(shownDays(u.scales.x.min, u.scales.x.max)))],
          },
          series: [{}, { label, stroke: color, fill: `${color}55`, paths: UPlot.paths.bars!({ size: [0.8, 20] }) }],
          axes: [{ stroke: 'currentColor' }, { stroke: 'currentColor' }],
        },
        [xs, ys],
        host.current,
      );
    });
    return () => {
      live = false;
      plot?.destroy();
    };
  }, [days]);
  return (
    <>
      <div ref={host} class="chart" aria-hidden="true" />
      <table class="sr-only" aria-label={label}>
        {span && <caption>{t('dashboard.axisSpan', { from: span[0], to: span[1] })}</caption>}
        <tbody>
          {sorted.map((d) => (
            <tr key={d.date}>
              <th scope="row">{d.date}</th>
              <td>{format(d.count)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}
