// Under an agent terminal: the model its session runs with, its tokens this turn and in all, how
// full the context is, and what the tool cost today, read again every few seconds while the tab
// is shown.
import { useEffect, useState } from 'preact/hooks';

import { errorText } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { readUsage, usage, usageCells, usageTarget } from './live-usage';
import { terminals } from './terminals';

const POLL_MS = 5000;
const LABEL: Record<string, MessageKey> = { turn: 'usage.turn', session: 'usage.session', context: 'usage.context', today: 'usage.today' };

export function UsageStrip() {
  void terminals.version.value;
  const tab = terminals.tabs.activeTab();
  const target = usageTarget(tab);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!tab || !target) return;
    let live = true;
    const read = () =>
      readUsage(tab, terminals.tabs.all()).then(
        () => live && setError(null),
        (e) => live && setError(errorText(e)),
      );
    void read();
    const timer = setInterval(read, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [tab?.key, !!target]);
  if (!tab || !target) return null;
  const mine = usage.value?.tabKey === tab.key ? usage.value : null;
  const shown = mine?.value ?? null;
  const model = mine?.runtime || shown?.model;
  return (
    <div class="usage-strip" role="status" aria-label={t('usage.strip')}>
      {model && !error && (
        <span class="model" aria-label={t('usage.model', { model })}>
          {model}
        </span>
      )}
      {error ? (
        <span class="field-error">{error}</span>
      ) : !shown ? (
        <span class="muted">{t('usage.waiting')}</span>
      ) : (
        <>
          {usageCells(shown).map((c) => (
            <span key={c.key} class="cell" aria-label={`${t(LABEL[c.key])} ${c.value}`}>
              <span class="muted">{t(LABEL[c.key])}</span> {c.value}
            </span>
          ))}
        </>
      )}
    </div>
  );
}
