// The head of a Codex thread: its id and folder, the model its turns use, and what the user can
// do to the thread as a whole (compact, review, roll back, fork, forget).
import { useEffect, useState } from 'preact/hooks';

import { t } from '../../i18n';
import { loadModels, models } from './catalogues';
import { chooseModel, forgetThread, forkThread, type CodexThread } from './store';
import { compact, review, rollback } from './turns';

function ModelPicker({ thread }: { thread: CodexThread }) {
  useEffect(() => {
    if (models.value === null) void loadModels();
  }, []);
  const list = models.value ?? [];
  return (
    <label class="field inline">
      <span class="label">{t('codex.model')}</span>
      <select aria-label={t('codex.model')} value={thread.model} onChange={(e) => void chooseModel(thread.id, e.currentTarget.value)}>
        {!thread.model && <option value="" disabled>{t('codex.model.unknown')}</option>}
        {list.map((m) => (
          <option key={m.model} value={m.model}>{m.isDefault ? t('codex.model.isDefault', { name: m.displayName }) : m.displayName}</option>
        ))}
        {thread.model && !list.some((m) => m.model === thread.model) && <option value={thread.model}>{thread.model}</option>}
      </select>
    </label>
  );
}

function Rollback({ thread }: { thread: CodexThread }) {
  const [turns, setTurns] = useState('1');
  const n = Number(turns);
  const valid = Number.isInteger(n) && n >= 1;
  return (
    <span class="codex-rollback">
      <input type="number" min={1} aria-label={t('codex.rollback.turns')} value={turns} onInput={(e) => setTurns(e.currentTarget.value)} />
      <button type="button" disabled={!valid || !!thread.turnId} onClick={() => void rollback(thread.id, n)}>{t('codex.rollback')}</button>
    </span>
  );
}

export function ThreadBar({ thread }: { thread: CodexThread }) {
  const busy = !!thread.turnId;
  return (
    <div class="chat-head">
      <span class="mono" title={thread.id}>{thread.id}</span>
      <span class="muted mono">{thread.cwd}</span>
      {busy && <span class="chat-phase" role="status">{t('codex.turn.running')}</span>}
      <ModelPicker thread={thread} />
      <button type="button" disabled={busy} onClick={() => void compact(thread.id)}>{t('codex.compact')}</button>
      <button type="button" disabled={busy} onClick={() => void review(thread.id)}>{t('codex.review')}</button>
      <Rollback thread={thread} />
      <button type="button" onClick={() => void forkThread(thread.id)}>{t('codex.fork')}</button>
      <button type="button" onClick={() => void forgetThread(thread.id)}>{t('codex.forget')}</button>
    </div>
  );
}
