// Sessions per day as a bar chart (uPlot, loaded on first use).
import { useEffect, useRef } from 'preact/hooks';

import type { ActivityDay } from './model';

export function DailyChart({ days, label }: { days: readonly ActivityDay[]; label: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let plot: { destroy(): void } | null = null;
    let live = true;
    void import('uplot').then(({ default: UPlot }) => {
      if (!live || !host.current) return;
      const sorted = [...days].sort((a, b) => a.date.localeCompare(b.date));
      const xs = sorted.map((d) => Date.parse(`${d.date}T00:00:00`) / 1000);
      const ys = sorted.map((d) => d.count);
      const color = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() || '#6aa8ff';
      plot = new UPlot(
        {
          width: Math.max(320, host.current.clientWidth),
          height: 200,
          legend: { show: false },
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
  return <div ref={host} class="chart" role="img" aria-label={label} />;
}
