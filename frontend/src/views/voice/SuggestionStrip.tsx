// Prompt suggestions above the active terminal's input: asked for on demand from the terminal's
// recent text (the core cuts and masks it), shown as chips; a click types one into the terminal.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { terminals } from '../terminals/terminals';
import { suggestions } from './store';

const RECENT_LINES = 400;

export const chips = signal<string[]>([]);
const asking = signal(false);

// The last lines of the active terminal as plain text: the conversation the agent shows.
export function recentTerminalText(): string {
  const view = terminals.activeView();
  if (!view) return '';
  const buffer = view.term.buffer.active;
  const lines: string[] = [];
  for (let y = Math.max(0, buffer.length - RECENT_LINES); y < buffer.length; y++) lines.push(buffer.getLine(y)?.translateToString(true) ?? '');
  return lines.join('\n');
}

async function ask(): Promise<void> {
  asking.value = true;
  try {
    chips.value = await suggestions.generate(recentTerminalText());
  } catch (e) {
    report(e);
  } finally {
    asking.value = false;
  }
}

export function SuggestionStrip() {
  void terminals.version.value;
  if (!terminals.tabs.activeTab()) return null;
  return (
    <div class="suggestion-strip" role="toolbar" aria-label={t('suggest.title')}>
      <button aria-label={t('suggest.ask')} disabled={asking.value} onClick={() => void ask()}>
        {asking.value ? t('suggest.asking') : `✦ ${t('suggest.ask')}`}
      </button>
      {chips.value.map((text, i) => (
        <button
          key={`${i}:${text}`}
          class="chip"
          aria-label={t('suggest.use', { text })}
          onClick={() => {
            void terminals.insert(text).catch(report);
            chips.value = [];
          }}
        >
          {text}
        </button>
      ))}
    </div>
  );
}
