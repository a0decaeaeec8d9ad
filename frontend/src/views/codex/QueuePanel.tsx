// The thread's queued messages under its conversation: each can be edited, moved, sent now or
// removed; "Clear" removes them all.
import { useEffect, useState } from 'preact/hooks';

import { t } from '../../i18n';
import { editQueued, loadQueue, moveQueued, queues, removeQueued, startQueued } from './queue';
import type { Queued } from './queued';
import type { CodexThread } from './store';

function Row({ thread, q, first, last }: { thread: CodexThread; q: Queued; first: boolean; last: boolean }) {
  const [draft, setDraft] = useState<string | null>(null);
  if (draft !== null)
    return (
      <li role="listitem" aria-label={q.text}>
        <input aria-label={t('codex.queue.editText')} value={draft} onInput={(e) => setDraft(e.currentTarget.value)} />
        <button type="button" disabled={!draft.trim()} onClick={() => void editQueued(thread.id, q.id, draft).then((ok) => ok && setDraft(null))}>
          {t('common.save')}
        </button>
        <button type="button" class="link" onClick={() => setDraft(null)}>{t('common.cancel')}</button>
      </li>
    );
  return (
    <li role="listitem" aria-label={q.text}>
      <span class="codex-queued-text">{q.text}</span>
      <button type="button" class="link" disabled={first} onClick={() => void moveQueued(thread.id, q.id, -1)}>{t('codex.queue.up')}</button>
      <button type="button" class="link" disabled={last} onClick={() => void moveQueued(thread.id, q.id, 1)}>{t('codex.queue.down')}</button>
      <button type="button" class="link" onClick={() => setDraft(q.text)}>{t('codex.queue.edit')}</button>
      <button type="button" class="link" onClick={() => void startQueued(thread.id, q)}>{t('codex.queue.start')}</button>
      <button type="button" class="link" onClick={() => void removeQueued(thread.id, q.id)}>{t('codex.queue.remove')}</button>
    </li>
  );
}

export function QueuePanel({ thread }: { thread: CodexThread }) {
  useEffect(() => void loadQueue(thread.id), [thread.id]);
  const list = queues.value[thread.id] ?? [];
  if (!list.length) return null;
  const clear = async () => {
    for (const q of list) await removeQueued(thread.id, q.id);
  };
  return (
    <section class="codex-queue" aria-label={t('codex.queue')}>
      <div class="codex-queue-head">
        <strong>{t('codex.queue.count', { n: String(list.length) })}</strong>
        <button type="button" class="link" onClick={() => void clear()}>{t('common.clear')}</button>
      </div>
      <ul class="chat-list" role="list" aria-label={t('codex.queue')}>
        {list.map((q, i) => (
          <Row key={q.id} thread={thread} q={q} first={i === 0} last={i === list.length - 1} />
        ))}
      </ul>
    </section>
  );
}
