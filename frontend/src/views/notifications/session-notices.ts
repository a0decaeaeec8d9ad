// The session events of the page sent to `dispatch_notification`: the chats' phases and the
// agent terminals' work, watched by SessionWatch. The core decides what reaches a channel or the
// desktop (its switches, each channel's events); the long-running threshold comes from the
// channels that want that event.
import { effect } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke } from '../../ipc/invoke';
import { chats, type ChatTab } from '../chat/store';
import { terminals } from '../terminals/terminals';
import type { Tab } from '../terminals/tabs';
import { petLongTaskMs, tellPet } from '../pet/store';
import { sessionWorking } from './keep-awake';
import { channels, channelsLoaded, loadChannels } from './store';
import { longRunningMs, SessionWatch, type ChatView, type NotificationPayload } from './session-events';

// How long an agent terminal's screen stays still before it counts as waiting for the user.
const QUIET_MS = 30_000;
const TICK_MS = 5_000;

function dispatch(payload: NotificationPayload): void {
  invoke('dispatch_notification', { payload }).catch((e) => report(e));
}

export const sessionWatch = new SessionWatch(
  dispatch,
  () => Date.now(),
  () => ({ longRunningMs: longRunningMs(channels.value), quietMs: QUIET_MS }),
  sessionWorking,
);
// The pet watches the same sessions with its own long-task threshold.
const petWatch = new SessionWatch(tellPet, () => Date.now(), () => ({ longRunningMs: petLongTaskMs(), quietMs: QUIET_MS }));
const watches = [sessionWatch, petWatch];

function chatView(c: ChatTab): ChatView {
  const s = c.status!;
  const answer = [...c.entries].reverse().find((e) => e.kind === 'assistant');
  const exit = s.lastExit;
  return {
    phase: s.phase,
    lastAnswer: answer && answer.kind === 'assistant' ? answer.text : '',
    failure: s.lastError ?? (exit?.stderrTail.length ? exit.stderrTail.join('\n') : exit?.code != null ? `exit ${exit.code}` : null),
    unexpectedExit: !!exit && !exit.expected,
  };
}

const folderName = (p: string) => p.split(/[\\/]/).filter(Boolean).pop() ?? p;

let seenChats = new Set<string>();
effect(() => {
  const now = new Set<string>();
  for (const c of chats.value) {
    now.add(c.key);
    if (!c.status) continue;
    for (const w of watches) w.chat(c.key, { provider: 'Claude Code', title: `Claude · ${folderName(c.cwd)}`, projectPath: c.cwd }, chatView(c));
  }
  for (const key of seenChats) if (!now.has(key)) for (const w of watches) w.chatClosed(key);
  seenChats = now;
});

const agentInfo = (tab: Tab) =>
  tab.origin?.kind === 'agent' ? { provider: tab.origin.toolName, title: tab.title, projectPath: tab.origin.opts.project_path } : null;

terminals.watchers.add({
  started(tab, fresh) {
    const info = agentInfo(tab);
    // A fresh agent given a prompt works at once; otherwise it waits for the user's first Enter.
    if (info && tab.origin?.kind === 'agent') for (const w of watches) w.terminalStarted(tab.key, info, fresh && !!tab.origin.opts.initial_prompt);
  },
  input: (tab, data) => watches.forEach((w) => w.terminalInput(tab.key, data)),
  output: (tab) => watches.forEach((w) => w.terminalOutput(tab.key)),
  exited: (tab, code) => watches.forEach((w) => w.terminalExited(tab.key, code)),
  closed: (tab) => watches.forEach((w) => w.terminalClosed(tab.key)),
});

setInterval(() => watches.forEach((w) => w.tick()), TICK_MS);

// The thresholds need the channel list even before the settings page is opened.
if (!channelsLoaded.value) loadChannels().catch(report);
