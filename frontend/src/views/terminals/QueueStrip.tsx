// Under an agent terminal whose queue holds messages from orchestrating agents, or is paused:
// how many wait, why the queue is paused, and the button that pauses or resumes it.
import { t, type MessageKey } from '../../i18n';
import { pausedQueues, pauseQueue, queuedCount, resumeQueue } from './agent-queue';
import type { PauseWhy } from './agent-runtime';
import { terminals } from './terminals';

const WHY: Record<PauseWhy, MessageKey> = { 'auth-expired': 'queue.why.auth', balance: 'queue.why.balance', user: 'queue.why.user' };

export function QueueStrip() {
  void terminals.version.value;
  const tab = terminals.tabs.activeTab();
  if (tab?.origin?.kind !== 'agent') return null;
  const id = tab.sessionId;
  const waiting = queuedCount.value[id] ?? 0;
  const why = pausedQueues.value[id];
  if (!waiting && !why) return null;
  return (
    <div class="usage-strip" role="status" aria-label={t('queue.strip')}>
      <span>{t('queue.waiting', { n: String(waiting) })}</span>
      {why && <span class="field-error">{t(WHY[why])}</span>}
      {why ? (
        <button type="button" onClick={() => resumeQueue(id)}>{t('queue.resume')}</button>
      ) : (
        <button type="button" onClick={() => pauseQueue(id, 'user')}>{t('queue.pause')}</button>
      )}
    </div>
  );
}
