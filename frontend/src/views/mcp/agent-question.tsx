// The frame of every question an agent's call puts to the person (a start with switches, a
// project folder not known yet): one dialog per question, answered with answer_agent_bypass,
// closed by the core's "mcp:question-withdrawn" when the asking call ended first.
import type { ComponentChildren } from 'preact';

import { confirm } from '../../app/dialogs';
import { toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, listen } from '../../ipc/invoke';
import { visibleWord } from './words';

const open = new Map<string, AbortController>();

listen<{ id: string }>('mcp:question-withdrawn', ({ id }) => open.get(id)?.abort());

export async function askPerson(id: string, title: string, body: ComponentChildren, okLabel: string): Promise<void> {
  const withdrawn = new AbortController();
  open.set(id, withdrawn);
  try {
    const allow = await confirm(title, body, { okLabel, danger: true, withdrawn: withdrawn.signal });
    if (withdrawn.signal.aborted) return toast(t('mcp.question.withdrawn'));
    if (!(await invoke('answer_agent_bypass', { id, allow }))) toast(t('mcp.bypass.late'));
  } finally {
    open.delete(id);
  }
}

export function Words({ words, label }: { words: string[]; label: string }) {
  return (
    <dd class="mono warn" aria-label={label}>
      {words.map((w, i) => (
        <code key={i} class="launch-word">
          {visibleWord(w)}
        </code>
      ))}
    </dd>
  );
}
