// The head of a Codex thread: its id and folder, the model and reasoning effort its turns use, and
// what the user can do to the thread as a whole (compact, review, roll back, fork, forget).
import { useEffect, useState } from 'preact/hooks';

import { t } from '../../i18n';
import { efforts, effortsOf, loadEfforts, loadModels, models } from './catalogues';
import type { ReviewTarget } from './model';
import { chooseEffort, chooseModel, forgetThread, forkThread, type CodexThread } from './store';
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

function EffortPicker({ thread }: { thread: CodexThread }) {
  useEffect(() => {
    if (efforts.value === null) void loadEfforts();
  }, []);
  const { supported, byDefault } = effortsOf(efforts.value, thread.model);
  const levels = thread.effort && !supported.includes(thread.effort) ? [...supported, thread.effort] : supported;
  return (
    <label class="field inline">
      <span class="label">{t('codex.effort')}</span>
      <select aria-label={t('codex.effort')} disabled={!levels.length} value={thread.effort ?? ''} onChange={(e) => void chooseEffort(thread.id, e.currentTarget.value)}>
        {!thread.effort && <option value="" disabled>{byDefault ? t('codex.effort.default', { level: byDefault }) : t('codex.effort.unknown')}</option>}
        {levels.map((level) => (
          <option key={level} value={level}>{level}</option>
        ))}
      </select>
    </label>
  );
}

type TargetKind = ReviewTarget['type'];

// What the review looks at: the uncommitted changes, or a base branch, a commit or instructions typed here.
function ReviewControl({ thread, busy }: { thread: CodexThread; busy: boolean }) {
  const [kind, setKind] = useState<TargetKind>('uncommittedChanges');
  const [value, setValue] = useState('');
  const given = value.trim();
  const target = (): ReviewTarget | null => {
    if (kind === 'uncommittedChanges') return { type: kind };
    if (!given) return null;
    if (kind === 'baseBranch') return { type: kind, branch: given };
    if (kind === 'commit') return { type: kind, sha: given, title: null };
    return { type: kind, instructions: given };
  };
  const field = { baseBranch: t('codex.review.branch'), commit: t('codex.review.commit'), custom: t('codex.review.instructions') } as const;
  const chosen = target();
  return (
    <span class="codex-review">
      <select aria-label={t('codex.review.target')} value={kind} onChange={(e) => setKind(e.currentTarget.value as TargetKind)}>
        <option value="uncommittedChanges">{t('codex.review.uncommitted')}</option>
        <option value="baseBranch">{t('codex.review.againstBranch')}</option>
        <option value="commit">{t('codex.review.oneCommit')}</option>
        <option value="custom">{t('codex.review.custom')}</option>
      </select>
      {kind !== 'uncommittedChanges' && <input type="text" aria-label={field[kind]} placeholder={field[kind]} value={value} onInput={(e) => setValue(e.currentTarget.value)} />}
      <button type="button" disabled={busy || !chosen} onClick={() => chosen && void review(thread.id, chosen)}>{t('codex.review')}</button>
    </span>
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
      <EffortPicker thread={thread} />
      <button type="button" disabled={busy} onClick={() => void compact(thread.id)}>{t('codex.compact')}</button>
      <ReviewControl thread={thread} busy={busy} />
      <Rollback thread={thread} />
      <button type="button" onClick={() => void forkThread(thread.id)}>{t('codex.fork')}</button>
      <button type="button" onClick={() => void forgetThread(thread.id)}>{t('codex.forget')}</button>
    </div>
  );
}
