// What the MCP host asks of the terminals area for an orchestrating agent: run a project task
// in a task tab and report it ready (or why not), open a new agent session's tab, open a
// session's tab, queue a prompt into a session, press keys in it, and watch sessions to wake
// the one that waits. The core learns the agent tabs' state from the picture sent back as
// `workspace:session-runtime-report` whenever the tabs change and every few seconds.
import { confirm } from '../../app/dialogs';
import { showView } from '../../app/registry';
import { errorText, report } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, invokeShell, listen } from '../../ipc/invoke';
import { toolName } from '../tools/store';
import { countQueued, pausedQueues, pauseQueue, queuedCount, queuePaused, resumeQueue, sentByPerson } from './agent-queue';
import { visibleKeys } from '../mcp/words';
import { controlInput, RESPONDING_MS, runtimeReport, screenPause, screenStop, type Activity, type SessionFacts } from './agent-runtime';
import type { Tab } from './tabs';
import { terminals } from './terminals';

const REPORT_EVERY_MS = 5000;
// A watched session that replied and has been quiet this long has finished its turn.
const SETTLED_MS = 3000;
// A queued message waits this long at most for its session's tab to appear.
const TAB_WAIT_MS = 30000;
// A new session's prompt waits this long at most for its CLI's first screen to settle.
const PREFILL_QUIET_MS = 30000;
// A message's Enter waits this long at most for its paste to show (a program may show nothing).
const PASTE_SHOWN_MS = 2000;
// A queued message waits this long at most for its session to be quiet (or its queue resumed).
const QUIET_WAIT_MS = 24 * 3600 * 1000;
// A watched session that has not begun replying this long after the watch began is stalled.
const STALL_MS = 90000;
// The newest wake-ups the picture carries.
const EVENTS_KEPT = 50;

const activity = new Map<string, Activity>();
// Prompts put into a new session's input once its CLI has drawn its first screen, without Enter.
const prefills = new Map<string, string>();
// When each session was last asked something (Enter sent, or started with its prompt), and the
// sessions that have answered once since: replied after being asked, then quiet.
const askedAt = new Map<string, number>();
const completed = new Set<string>();
// `delivered`: the waiting session had a tab; `blocked`: its queue was paused, the wake-up waits there.
const watcherEvents: { watcherId: string; sessionId: string; status: string; at: number; delivered: boolean; blocked: boolean }[] = [];

interface Watcher {
  watcherId: string;
  watchSessionIds: string[];
  notifySessionId: string;
  timeoutMin: number;
  label: string;
  replaceExisting: boolean;
  since: number;
  pending: Set<string>;
  replied: Set<string>;
}
let watchers: Watcher[] = [];

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function responding(tab: Tab): boolean {
  const seen = activity.get(tab.sessionId);
  return !!seen && Date.now() - seen.lastOutput < RESPONDING_MS;
}

function live(sessionId: string): Tab | null {
  const tab = terminals.tabs.bySession(sessionId);
  return tab && tab.exitCode === null && tab.pid >= 0 ? tab : null;
}

async function waitFor(test: () => boolean, ms: number): Promise<boolean> {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(250)) if (test()) return true;
  return test();
}

// Through the tab's screen, so the keys keep their place after a paste it is still writing.
const type = (tab: Tab, keys: string): Promise<boolean> => terminals.typeInto(tab.sessionId, keys);

// While a session's CLI shows its own question (a permission to run, edit or trust), the answer
// is the person's: what an orchestrating agent sends waits for their yes in the window.
async function personLets(tab: Tab, sent: string): Promise<boolean> {
  const stop = screenStop(terminals.screenOf(tab.sessionId));
  if (stop?.reason !== 'awaiting-input') return true;
  const body = t('terminal.host.answerBody', { question: stop.detail, keys: visibleKeys(sent) });
  if (await confirm(t('terminal.host.answerTitle', { title: tab.title }), body, { okLabel: t('terminal.host.answerAllow'), danger: true })) return true;
  report(t('terminal.host.answerDeclined', { title: tab.title }));
  return false;
}

// Keys an orchestrating agent presses in a session; a no of the person types nothing.
async function typeForAgent(tab: Tab, keys: string): Promise<boolean> {
  if (!(await personLets(tab, keys))) return false;
  return type(tab, keys);
}

// A message of an orchestrating agent, sent: its text as a paste (bracketed when the program
// asked, its controls dropped, so it presses no keys of its own and, apart from its Enter, is
// not taken for typing: Codex reads an Enter in a burst of typed keys as a new line), then Enter
// once the program has shown the paste, as a person pressing it would have seen it.
async function sendForAgent(tab: Tab, message: string): Promise<boolean> {
  if (!(await personLets(tab, `${message}\r`))) return false;
  const before = activity.get(tab.sessionId)?.lastOutput ?? 0;
  if (!(await terminals.pasteInto(tab.sessionId, message))) return false;
  await waitFor(() => (activity.get(tab.sessionId)?.lastOutput ?? 0) > before, PASTE_SHOWN_MS);
  return type(tab, '\r');
}

// A new session's prompt for its input, once its CLI has drawn its first screen: that screen may
// be a question of its own (trust this folder?), which the prompt must not answer. It goes in as
// a paste, so its line breaks and controls press no keys.
async function prefill(tab: Tab, prompt: string): Promise<void> {
  await waitFor(() => !responding(tab), PREFILL_QUIET_MS);
  const shown = live(tab.sessionId);
  if (!shown || !(await personLets(shown, prompt))) return;
  await terminals.pasteInto(shown.sessionId, prompt);
}

function noteCompletions(now: number): void {
  for (const [id, asked] of askedAt) {
    const seen = activity.get(id);
    if (seen && seen.lastOutput > asked && now - seen.lastOutput >= SETTLED_MS) {
      completed.add(id);
      askedAt.delete(id);
    }
  }
}

function factsOf(sessionId: string): SessionFacts {
  return {
    queued: queuedCount.value[sessionId] ?? 0,
    paused: queuePaused(sessionId),
    everCompleted: completed.has(sessionId),
    screen: terminals.screenOf(sessionId),
  };
}

let reportQueued = false;
function sendReport(): void {
  if (reportQueued) return;
  reportQueued = true;
  queueMicrotask(() => {
    reportQueued = false;
    const now = Date.now();
    noteCompletions(now);
    const listed = watchers.map(({ pending, replied, since, ...w }) => ({ ...w, pending: [...pending] }));
    const picture = runtimeReport(terminals.tabs.all(), activity, now, factsOf, listed, watcherEvents);
    // The next change sends a fresh picture; one that did not get through is simply out of date.
    void invokeShell('plugin:event|emit', { event: 'workspace:session-runtime-report', payload: picture }).catch(() => undefined);
  });
}

interface TaskTerminal {
  id: number;
  name: string;
  cwd: string | null;
  ack_req_id: number;
}

async function openTaskTerminal(p: TaskTerminal): Promise<void> {
  showView('terminals');
  let answer: { reqId: number; ok: boolean; pid: number | null; err: string | null };
  try {
    const pid = await terminals.openTask(p.id, t('tasks.tabTitle', { name: p.name }), p.cwd, false);
    answer = { reqId: p.ack_req_id, ok: true, pid, err: null };
  } catch (e) {
    report(e);
    answer = { reqId: p.ack_req_id, ok: false, pid: null, err: errorText(e) };
  }
  await invoke('report_task_started', answer).catch((e) => report(e));
}

interface NewAgentSession {
  sessionId: string;
  title: string;
  projectPath: string;
  prompt: string | null;
  providerId: string;
  model: string | null;
  // The words the program receives, split once by the core: never split again here.
  cliArgs: string[];
  autoSubmit: boolean;
}

async function createAgentSession(p: NewAgentSession): Promise<void> {
  await invoke('create_session', {
    input: { id: p.sessionId, title: p.title, project_path: p.projectPath, provider_id: p.providerId, cli_args: p.cliArgs.join(' '), model: p.model },
  });
  showView('terminals');
  const autorun = p.prompt !== null && p.autoSubmit;
  if (p.prompt !== null && !p.autoSubmit) prefills.set(p.sessionId, p.prompt);
  if (autorun) askedAt.set(p.sessionId, Date.now());
  await terminals.openAgent(
    p.providerId,
    toolName(p.providerId),
    { project_path: p.projectPath, mode: autorun ? 'with_prompt' : 'new', model: p.model, initial_prompt: autorun ? p.prompt : null },
    { sessionId: p.sessionId, title: p.title, cliArgs: p.cliArgs },
  );
}

async function openSession(sessionId: string): Promise<void> {
  showView('terminals');
  const shown = terminals.tabs.bySession(sessionId);
  if (shown) return terminals.tabs.activate(shown.key);
  const row = (await invoke('list_sessions')).find((s) => s.id === sessionId);
  if (!row) return report(t('terminal.host.noSession', { id: sessionId }));
  const opts = row.claude_session_id
    ? { project_path: row.project_path ?? '', mode: 'resume' as const, resume_session_id: row.claude_session_id }
    : { project_path: row.project_path ?? '', mode: 'new' as const };
  await terminals.openAgent(row.provider_id, toolName(row.provider_id), opts, { sessionId, title: row.title });
}

interface Enqueue {
  sessionId: string;
  message: string;
  delaySec: number;
  mode: 'auto' | 'confirm';
  interruptFirst: boolean;
}

// One queue per session: its messages go in order, each once the session is quiet.
const queues = new Map<string, Promise<void>>();

async function deliver(p: Enqueue): Promise<void> {
  if (!(await waitFor(() => live(p.sessionId) !== null, TAB_WAIT_MS))) return report(t('terminal.host.noTab', { id: p.sessionId }));
  if (p.delaySec > 0) await sleep(p.delaySec * 1000);
  const tab = live(p.sessionId);
  if (!tab) return report(t('terminal.host.noTab', { id: p.sessionId }));
  if (p.mode === 'confirm' && !(await confirm(t('terminal.host.confirmSend', { title: tab.title }), p.message, { okLabel: t('terminal.host.send') })))
    return;
  if (p.interruptFirst && responding(tab)) await type(tab, '\x1b');
  await waitFor(() => !responding(tab), QUIET_WAIT_MS);
  await sleep(1000);
  const why = screenPause(terminals.screenOf(p.sessionId));
  if (why) pauseQueue(p.sessionId, why);
  if (queuePaused(p.sessionId)) {
    await waitFor(() => !queuePaused(p.sessionId) && !responding(tab), QUIET_WAIT_MS);
    await sleep(1000);
    // The tab may have closed while the queue waited (closing it ends the pause).
    if (!live(p.sessionId)) return report(t('terminal.host.noTab', { id: p.sessionId }));
  }
  if (await sendForAgent(tab, p.message)) askedAt.set(p.sessionId, Date.now());
}

function enqueue(p: Enqueue): void {
  const before = queues.get(p.sessionId) ?? Promise.resolve();
  countQueued(p.sessionId, 1);
  const next = before
    .then(() => deliver(p))
    .catch((e) => report(e))
    .finally(() => {
      countQueued(p.sessionId, -1);
      sendReport();
    });
  queues.set(p.sessionId, next);
  sendReport();
}

async function control(p: { sessionId: string; action: string; key: string | null }): Promise<void> {
  const tab = terminals.tabs.bySession(p.sessionId);
  if (!tab) return report(t('terminal.host.noTab', { id: p.sessionId }));
  if (p.action === 'restart') return terminals.restart(tab.key);
  const input = controlInput(p.action, p.key);
  if (input !== null && tab.exitCode === null) await typeForAgent(tab, input);
}

function watch(p: Omit<Watcher, 'since' | 'pending' | 'replied'>): void {
  if (p.replaceExisting) watchers = watchers.filter((w) => w.notifySessionId !== p.notifySessionId);
  // A session watched again is taken over by the newest watcher: it wakes only once.
  for (const w of watchers) if (w.notifySessionId === p.notifySessionId) for (const id of p.watchSessionIds) w.pending.delete(id);
  const w: Watcher = { ...p, since: Date.now(), pending: new Set(p.watchSessionIds), replied: new Set() };
  watchers.push(w);
  // A session that already finished its turn and waits for nothing will not finish again: the
  // waiting one hears of it at once.
  noteCompletions(w.since);
  for (const id of p.watchSessionIds) {
    const tab = live(id);
    if (tab && !responding(tab) && completed.has(id) && !queuedCount.value[id]) void wake(w, id, 'idle');
  }
  sendReport();
}

// Wakes the waiting session with one line per finished, closed, stalled or timed-out session.
async function wake(w: Watcher, sessionId: string, status: string): Promise<void> {
  w.pending.delete(sessionId);
  const target = live(w.notifySessionId);
  const blocked = !!target && queuePaused(w.notifySessionId);
  watcherEvents.push({ watcherId: w.watcherId, sessionId, status, at: Date.now(), delivered: !!target, blocked });
  if (watcherEvents.length > EVENTS_KEPT) watcherEvents.splice(0, watcherEvents.length - EVENTS_KEPT);
  const line = `[AGENT-EVENT] session=${sessionId} status=${status} label=${w.label} remaining=${w.pending.size}`;
  if (blocked) enqueue({ sessionId: w.notifySessionId, message: line, delaySec: 0, mode: 'auto', interruptFirst: false });
  else if (target) await sendForAgent(target, line);
}

function checkWatchers(): void {
  const now = Date.now();
  for (const w of watchers) {
    for (const id of [...w.pending]) {
      const tab = live(id);
      const seen = activity.get(id);
      if (!tab) void wake(w, id, 'closed');
      else if (responding(tab)) w.replied.add(id);
      else if (w.replied.has(id) && seen && now - seen.lastActive >= SETTLED_MS) void wake(w, id, 'idle');
      else if (!w.replied.has(id) && now - w.since >= STALL_MS) void wake(w, id, 'stalled');
      else if (now - w.since >= w.timeoutMin * 60000) void wake(w, id, 'timeout');
    }
  }
  const before = watchers.length;
  watchers = watchers.filter((w) => w.pending.size > 0);
  if (watchers.length !== before) sendReport();
}

terminals.watchers.add({
  started: () => sendReport(),
  closed: (tab) => {
    resumeQueue(tab.sessionId);
    activity.delete(tab.sessionId);
    askedAt.delete(tab.sessionId);
    completed.delete(tab.sessionId);
    sendReport();
  },
  exited: () => sendReport(),
  input: (tab, data) => {
    const now = Date.now();
    const seen = activity.get(tab.sessionId);
    activity.set(tab.sessionId, { lastOutput: seen?.lastOutput ?? 0, lastActive: now });
    if (data.includes('\r')) {
      askedAt.set(tab.sessionId, now);
      sentByPerson(tab.sessionId);
    }
  },
  output: (tab) => {
    const now = Date.now();
    const quiet = !responding(tab);
    activity.set(tab.sessionId, { lastOutput: now, lastActive: now });
    if (quiet) sendReport();
    const prompt = prefills.get(tab.sessionId);
    if (prompt !== undefined) {
      prefills.delete(tab.sessionId);
      void prefill(tab, prompt).catch((e) => report(e));
    }
  },
});

listen<TaskTerminal>('workspace:open-task-terminal', (p) => void openTaskTerminal(p));
listen<NewAgentSession>('workspace:create-agent-session', (p) => void createAgentSession(p).catch((e) => report(e)));
listen<{ sessionId: string }>('workspace:open-session-in-main', (p) => void openSession(p.sessionId).catch((e) => report(e)));
listen<Enqueue>('workspace:enqueue-to-session', enqueue);
listen<{ sessionId: string; action: string; key: string | null }>('workspace:control-session', (p) => void control(p).catch((e) => report(e)));
listen<Omit<Watcher, 'since' | 'pending' | 'replied'>>('workspace:watch-sessions', watch);

// A queue paused or resumed (here, or from its strip under the terminal) is told at once.
pausedQueues.subscribe(() => sendReport());

setInterval(() => {
  checkWatchers();
  sendReport();
}, REPORT_EVERY_MS);
