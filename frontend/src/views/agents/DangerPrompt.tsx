// The dangerous-command guard's question: Claude Code's hook asks through the core, which sends
// each request as an event; the user allows or denies it here. The hook stops waiting after its
// limit and then blocks the command, so the prompt closes with a denial at that moment too.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, listen } from '../../ipc/invoke';
import { Modal } from '../../kit/Modal';
import { appSessions } from '../sessions/store';

export interface DangerRequest {
  id: string;
  command: string;
  label: string;
  sessionId: string;
  ts: number;
}

// How long the hook waits for an answer.
export const ANSWER_LIMIT_MS = 120000;

export const dangerRequests = signal<DangerRequest[]>([]);

export function secondsLeft(r: DangerRequest, now: number): number {
  const start = r.ts > 0 ? r.ts : now;
  return Math.max(0, Math.ceil((start + ANSWER_LIMIT_MS - now) / 1000));
}

export async function answer(id: string, approved: boolean): Promise<void> {
  dangerRequests.value = dangerRequests.value.filter((r) => r.id !== id);
  await invoke('respond_danger_command', { id, approved });
}

export function wireDangerRequests(): void {
  listen<DangerRequest>('danger-command-request', (r) => {
    if (!r?.id || dangerRequests.value.some((x) => x.id === r.id)) return;
    // Requests without a time are counted from their arrival.
    dangerRequests.value = [...dangerRequests.value, { ...r, ts: r.ts > 0 ? r.ts : Date.now() }];
  });
}

function Prompt({ r }: { r: DangerRequest }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const left = secondsLeft(r, now);
  useEffect(() => {
    if (left === 0) answer(r.id, false).catch(report);
  }, [left === 0]);
  const session = r.sessionId ? appSessions.value.find((s) => s.id === r.sessionId || s.claude_session_id === r.sessionId) : undefined;
  const deny = () => answer(r.id, false).catch(report);
  return (
    <Modal title={t('danger.title')} onClose={deny}>
      <dl class="summary danger-request">
        <dt>{t('danger.tool')}</dt>
        <dd>Claude Code</dd>
        <dt>{t('danger.project')}</dt>
        <dd class="mono">{session?.project_path ?? '—'}</dd>
        {session && (
          <>
            <dt>{t('danger.session')}</dt>
            <dd>{session.title}</dd>
          </>
        )}
        <dt>{t('danger.rule')}</dt>
        <dd>{r.label}</dd>
        <dt>{t('danger.command')}</dt>
        <dd>
          <pre class="danger-command" aria-label={t('danger.command')}>
            {r.command}
          </pre>
        </dd>
      </dl>
      <p class="hint" role="timer">
        {t('danger.timeLeft', { s: left })}
      </p>
      <div class="dialog-actions">
        <button class="danger" onClick={() => answer(r.id, true).catch(report)}>
          {t('danger.allow')}
        </button>
        <button class="primary" autoFocus onClick={() => void deny()}>
          {t('danger.deny')}
        </button>
      </div>
    </Modal>
  );
}

// One question at a time, the oldest first.
export function DangerPrompt() {
  const first = dangerRequests.value[0];
  return first ? <Prompt key={first.id} r={first} /> : null;
}
