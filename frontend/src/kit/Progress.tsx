// A progress log fed by events: lines of one event stream, filtered to the work at hand, shown
// as they come with an optional bar and a cancel button when the command can be cancelled.
import { useEffect, useRef } from 'preact/hooks';

import { t } from '../i18n';

export function ProgressLog(p: { lines: readonly string[]; label: string; done?: boolean; fraction?: number | null; onCancel?: () => void }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => end.current?.scrollIntoView({ block: 'end' }), [p.lines.length]);
  return (
    <section class="progress" aria-label={p.label}>
      {p.fraction != null && <progress max={1} value={p.fraction} aria-label={p.label} />}
      {!p.done && p.fraction == null && <progress aria-label={p.label} />}
      <pre class="progress-log" role="log" aria-label={t('progress.log')}>
        {p.lines.join('\n')}
        <div ref={end} />
      </pre>
      {p.onCancel && !p.done && <button onClick={p.onCancel}>{t('common.cancel')}</button>}
    </section>
  );
}
