// The Codex area: the side panel opens threads in the project folder (start, resume by id or
// from the threads Codex keeps), shows the app-server's status line, the login's limits and
// usage, its MCP servers and the standing approval rules; the main area shows the active thread's
// head with its controls, its turn stream with the approval and question cards, its queued
// messages, its skills and the composer. Shares the chat area's layout and classes.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../../i18n';
import { Markdown } from '../../kit/Markdown';
import { Empty } from '../../kit/States';
import { ProjectField } from '../terminals/ProjectField';
import { projectPath } from '../terminals/project';
import { Composer } from './Composer';
import type { CodexEntry } from './model';
import { QueuePanel } from './QueuePanel';
import { AccountLimits, McpServers, SavedThreads } from './SidePanels';
import { SkillsPanel } from './SkillsPanel';
import {
  activeThread, allowByRule, currentThread, decide, deleteRule, loadRules, loadStatus, respond, restart, restoreThreads, resumeThread, rules,
  setRuleEnabled, startThread, status, threads, type CodexThread,
} from './store';
import { ThreadBar } from './ThreadBar';

function StatusLine() {
  const s = status.value;
  const text = !s
    ? t('codex.status.idle')
    : s.degraded
      ? t('codex.status.stopped', { reason: s.degradedReason ?? '' })
      : s.running
        ? t('codex.status.running', { pid: String(s.pid ?? ''), generation: String(s.generation) })
        : t('codex.status.idle');
  return (
    <div class="codex-status" role="status" aria-label={t('codex.status')}>
      <span>{text}</span>
      {s?.proxyStale && <span class="muted"> · {t('codex.status.proxyStale')}</span>}
      <button type="button" class="link" onClick={() => void restart()}>{t('codex.restart')}</button>
    </div>
  );
}

// The standing approval rules, also shown as Codex's approval policy on its Agents page.
export function Rules() {
  return (
    <section aria-label={t('codex.rules')}>
      <h3>{t('codex.rules')}</h3>
      {!rules.value.length && <p class="muted">{t('codex.rules.none')}</p>}
      <ul class="chat-list" role="list" aria-label={t('codex.rules')}>
        {rules.value.map((r) => (
          <li key={r.id} role="listitem" aria-label={r.commandPrefix}>
            <span class="mono">{r.commandPrefix}</span> <span class="muted">{r.cwd || t('codex.rules.anyDir')} · {r.decision} · {r.hitCount}</span>
            <label>
              <input type="checkbox" aria-label={t('codex.rules.enabled', { prefix: r.commandPrefix })} checked={r.enabled}
                onChange={(e) => void setRuleEnabled(r.id, e.currentTarget.checked)} />
            </label>
            <button type="button" class="link" aria-label={t('codex.rules.delete', { prefix: r.commandPrefix })} onClick={() => void deleteRule(r.id)}>
              {t('common.delete')}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function CodexSide() {
  const [resumeId, setResumeId] = useState('');
  useEffect(() => {
    void loadStatus().then(restoreThreads);
    void loadRules();
  }, []);
  return (
    <div class="chat-side">
      <StatusLine />
      <ProjectField />
      <button type="button" disabled={!projectPath.value} onClick={() => void startThread(projectPath.value)}>
        {t('codex.new')}
      </button>
      <label class="field">
        <span class="label">{t('codex.resumeId')}</span>
        <input aria-label={t('codex.resumeId')} value={resumeId} onInput={(e) => setResumeId(e.currentTarget.value)} />
      </label>
      <button type="button" disabled={!resumeId.trim()} onClick={() => void resumeThread(resumeId.trim())}>
        {t('codex.resume')}
      </button>
      <ul class="chat-list" role="list" aria-label={t('codex.threads')}>
        {threads.value.map((th) => (
          <li key={th.id} role="listitem" aria-current={th.id === activeThread.value} class={th.id === activeThread.value ? 'active' : ''}>
            <button type="button" class="link" onClick={() => (activeThread.value = th.id)}>
              {(th.cwd.split('/').pop() || th.cwd || '…')} · <span class="mono">{th.id.slice(0, 8)}</span>
            </button>
          </li>
        ))}
      </ul>
      <SavedThreads />
      <AccountLimits />
      <McpServers />
      <Rules />
    </div>
  );
}

// The first two words, or the whole line when Codex ran it through a shell ("bash -lc '…'"): a
// wrapper alone is never accepted as a rule.
function defaultPrefix(command: string): string {
  const words = command.trim().split(/\s+/);
  return /(^|\/)(ba|z)?sh$/.test(words[0] ?? '') && words[1] === '-lc' ? command.trim() : words.slice(0, 2).join(' ');
}

function Approval({ thread, e }: { thread: CodexThread; e: Extract<CodexEntry, { kind: 'approval' }> }) {
  const [prefix, setPrefix] = useState(defaultPrefix(e.command));
  const canRule = e.approvalKind === 'commandExecutionDecision' || e.method === 'execCommandApproval';
  return (
    <div class="chat-tool codex-approval" role="group" aria-label={t('codex.approval')}>
      <div>{t('codex.approval.asks', { method: e.method })}</div>
      {e.command && <pre class="mono">{e.command}</pre>}
      {e.cwd && <div class="muted mono">{e.cwd}</div>}
      {e.answered ? (
        <div class="muted" role="status">{t('codex.approval.answered', { how: e.answered })}</div>
      ) : (
        <div class="codex-approval-actions">
          <button type="button" onClick={() => void decide(thread.id, e.id, 'allow')}>{t('codex.allow')}</button>
          <button type="button" onClick={() => void decide(thread.id, e.id, 'allowForSession')}>{t('codex.allowSession')}</button>
          <button type="button" onClick={() => void decide(thread.id, e.id, 'deny')}>{t('codex.deny')}</button>
          {canRule && (
            <>
              <input aria-label={t('codex.rulePrefix')} value={prefix} onInput={(ev) => setPrefix(ev.currentTarget.value)} />
              <button type="button" onClick={() => void allowByRule(thread.id, e.id, prefix)}>{t('codex.allowByRule')}</button>
            </>
          )}
        </div>
      )}
    </div>
  );
}

// A request Codex makes of the user that is no approval: answered with the JSON result its
// method expects, or declined.
function Request({ thread, e }: { thread: CodexThread; e: Extract<CodexEntry, { kind: 'request' }> }) {
  const [result, setResult] = useState('{}');
  const [problem, setProblem] = useState<string | null>(null);
  const answer = () => {
    try {
      setProblem(null);
      void respond(thread.id, e.id, { result: JSON.parse(result) as unknown });
    } catch (err) {
      setProblem(t('codex.request.badJson', { error: String((err as Error).message) }));
    }
  };
  return (
    <div class="chat-tool codex-approval" role="group" aria-label={t('codex.request')}>
      <div>{t('codex.request.asks', { method: e.method })}</div>
      <pre class="mono">{e.params}</pre>
      {e.answered ? (
        <div class="muted" role="status">{t('codex.approval.answered', { how: e.answered })}</div>
      ) : (
        <div class="codex-approval-actions">
          <textarea aria-label={t('codex.request.result')} class="mono" rows={3} value={result} onInput={(ev) => setResult(ev.currentTarget.value)} />
          {problem && <div class="field-error" role="alert">{problem}</div>}
          <button type="button" onClick={answer}>{t('codex.request.answer')}</button>
          <button type="button" onClick={() => void respond(thread.id, e.id, { errorMessage: t('codex.request.declined') })}>{t('codex.request.decline')}</button>
        </div>
      )}
    </div>
  );
}

function markText(e: Extract<CodexEntry, { kind: 'mark' }>): string {
  if (e.what !== 'review') return e.what === 'rolledBack' ? t('codex.mark.rolledBack', { n: String(e.n) }) : t('codex.mark.compact');
  const target = e.target;
  if (target.type === 'baseBranch') return t('codex.mark.reviewBranch', { branch: target.branch });
  if (target.type === 'commit') return t('codex.mark.reviewCommit', { sha: target.sha });
  return target.type === 'custom' ? t('codex.mark.reviewCustom') : t('codex.mark.review');
}

function Entry({ thread, e }: { thread: CodexThread; e: CodexEntry }) {
  switch (e.kind) {
    case 'user':
      return <div class="chat-msg user" role="article" aria-label={e.steer ? t('codex.steered') : t('chat.you')}>{e.text}</div>;
    case 'mark':
      return <div class="chat-msg notice muted" role="note" aria-label={t('codex.mark')}>{markText(e)}</div>;
    case 'agent':
      return (
        <div class="chat-msg assistant" role="article" aria-label={t('codex.agent')}>
          <Markdown text={e.text} />
        </div>
      );
    case 'output':
      return (
        <details class="chat-tool result" open role="group" aria-label={t('codex.output')}>
          <summary>{t('codex.output')}</summary>
          <pre class="mono">{e.text}</pre>
        </details>
      );
    case 'approval':
      return <Approval thread={thread} e={e} />;
    case 'request':
      return <Request thread={thread} e={e} />;
    case 'ruled':
      return (
        <div class="chat-msg notice muted" role="note" aria-label={t('codex.ruled')}>
          {t('codex.ruled.text', { prefix: e.prefix, decision: e.decision })} <span class="mono">{e.command}</span>
        </div>
      );
    case 'notice':
      return <div class="chat-msg notice muted">{e.text}</div>;
  }
}

export function CodexMain() {
  const thread = currentThread();
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => end.current?.scrollIntoView?.({ block: 'end' }), [thread?.entries.length, thread?.entries[thread.entries.length - 1]]);
  if (!thread) return <Empty>{t('codex.none')}</Empty>;
  return (
    <div class="chat-main">
      <ThreadBar thread={thread} />
      {thread.entries.length ? (
        <div class="chat-log" role="log" aria-label={t('chat.conversation')}>
          {thread.entries.map((e, i) => (
            <Entry key={i} thread={thread} e={e} />
          ))}
          <div ref={end} />
        </div>
      ) : (
        <Empty>{t('chat.empty')}</Empty>
      )}
      <QueuePanel thread={thread} />
      <SkillsPanel thread={thread} />
      <Composer thread={thread} />
    </div>
  );
}
