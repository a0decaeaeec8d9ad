import assert from 'node:assert/strict';
import { test } from 'node:test';

import { formatElapsed, longRunningMs, SessionWatch, truncateChars, type ChatView, type NotificationPayload } from '../../src/views/notifications/session-events';

const INFO = { provider: 'Claude Code', title: 'Claude · app', projectPath: '/w/app' };

function watch(times = { longRunningMs: 600_000, quietMs: 30_000 }) {
  let clock = 1_000_000;
  const sent: NotificationPayload[] = [];
  const work: string[] = [];
  const w = new SessionWatch((p) => sent.push(p), () => clock, () => times, (key, on) => work.push(`${key} ${on ? 'on' : 'off'}`));
  return {
    w,
    sent,
    work,
    at(ms: number) {
      clock += ms;
      w.tick();
    },
    events: () => sent.map((p) => `${p.event}|${p.elapsed}|${p.message_preview}`),
  };
}

const chat = (phase: string, extra: Partial<ChatView> = {}): ChatView => ({ phase, lastAnswer: '', failure: null, unexpectedExit: false, ...extra });

test('a chat reports an ended reply with its time and text, a death with its cause, and a long reply once', () => {
  const cases: { name: string; steps: [number, ChatView][]; want: string[] }[] = [
    {
      name: 'a reply ends',
      steps: [[0, chat('starting')], [0, chat('ready')], [0, chat('responding')], [75_000, chat('ready', { lastAnswer: '  Done.  ' })]],
      want: ['answer_done|1m 15s|Done.'],
    },
    // The status repeats while nothing changes: one event, not one per status.
    { name: 'a repeated status', steps: [[0, chat('responding')], [2_000, chat('ready')], [0, chat('ready')]], want: ['answer_done|2s|'] },
    // A chat first seen ready (a reload) has no reply of its own to report.
    { name: 'first seen ready', steps: [[0, chat('ready')], [0, chat('hibernated')], [0, chat('ready')]], want: [] },
    {
      name: 'the child dies while replying',
      steps: [[0, chat('responding')], [4_000, chat('exited', { unexpectedExit: true, failure: 'boom' })]],
      want: ['session_error|4s|boom'],
    },
    { name: 'closed by the user', steps: [[0, chat('ready')], [0, chat('exited', { unexpectedExit: false })]], want: [] },
    { name: 'a start that fails', steps: [[0, chat('starting')], [0, chat('failed', { failure: 'no claude' })]], want: ['session_error|-|no claude'] },
    {
      name: 'a long reply, reported once, then its end',
      steps: [[0, chat('responding')], [600_000, chat('responding')], [60_000, chat('responding')], [5_000, chat('ready')]],
      want: ['long_running|10m 00s|', 'answer_done|11m 05s|'],
    },
  ];
  for (const c of cases) {
    const t = watch();
    for (const [after, view] of c.steps) {
      t.at(after);
      t.w.chat('k', INFO, view);
    }
    assert.deepEqual(t.events(), c.want, c.name);
    for (const p of t.sent) assert.deepEqual([p.provider, p.session_title, p.project_path], [INFO.provider, INFO.title, INFO.projectPath]);
  }
});

test('an agent terminal works after an Enter, is reported long once, then waiting when its output falls quiet', () => {
  const t = watch({ longRunningMs: 120_000, quietMs: 30_000 });
  t.w.terminalStarted('a', INFO, false);
  // Waiting from the start: quiet is not reported, typing without Enter starts nothing.
  t.at(60_000);
  t.w.terminalInput('a', 'fix the bug');
  t.w.terminalOutput('a');
  t.at(60_000);
  assert.deepEqual(t.events(), []);
  t.w.terminalInput('a', '\r');
  for (let i = 0; i < 30; i++) {
    t.at(5_000);
    t.w.terminalOutput('a');
  }
  t.at(29_000);
  assert.deepEqual(t.events(), ['long_running|2m 00s|']);
  t.at(1_000);
  assert.deepEqual(t.events(), ['long_running|2m 00s|', 'idle_waiting_input|2m 30s|']);
  t.at(60_000);
  assert.equal(t.sent.length, 2);
  // A start with a prompt is work at once; an Enter during work starts nothing new.
  t.w.terminalStarted('b', INFO, true);
  t.w.terminalInput('b', '\r');
  t.at(30_000);
  assert.deepEqual(t.events().slice(2), ['idle_waiting_input|0s|']);
});

test('an agent terminal that fails is reported with its signed code; a clean exit, a close and other terminals are not', () => {
  const t = watch();
  t.w.terminalStarted('a', INFO, true);
  t.at(3_000);
  t.w.terminalExited('a', 0xffffffff);
  t.w.terminalStarted('b', INFO, false);
  t.w.terminalExited('b', 0);
  t.w.terminalStarted('c', INFO, false);
  t.w.terminalClosed('c');
  t.w.terminalExited('c', 1);
  t.w.terminalExited('shell', 2);
  assert.deepEqual(t.events(), ['session_error|3s|exit -1']);
});

test('texts: elapsed time, cut previews, and the long-running threshold of the channels that want it', () => {
  assert.deepEqual([0, 59_999, 60_000, 3_725_000].map(formatElapsed), ['0s', '59s', '1m 00s', '1h 02m 05s']);
  assert.equal(truncateChars('日本語テキスト', 3), '日本語…');
  assert.equal(truncateChars('abc', 3), 'abc');
  const ch = (enabled: boolean, events: string[], long_running_threshold: number) =>
    ({ id: 1, name: 'n', provider: 'generic', webhook_url: '', secret: '', enabled, events, long_running_threshold, template: '', created_at: '', updated_at: '' });
  assert.equal(longRunningMs([]), 600_000);
  assert.equal(longRunningMs([ch(true, ['long_running'], 900), ch(true, ['long_running'], 120), ch(false, ['long_running'], 30), ch(true, ['answer_done'], 60)]), 120_000);
});

// What keeps the machine awake: each start of work is followed by exactly one end, whichever way
// the work ends, and nothing is said of a session that never worked.
test('a session works from a reply or an Enter until it falls quiet, ends, exits or closes, said once each way', () => {
  type T = ReturnType<typeof watch>;
  const cases: { name: string; steps: ((t: T) => void)[]; want: string[] }[] = [
    {
      name: 'a terminal given a prompt falls quiet',
      steps: [(t) => t.w.terminalStarted('t', INFO, true), (t) => t.w.terminalOutput('t'), (t) => t.at(30_000), (t) => t.at(30_000)],
      want: ['terminal:t on', 'terminal:t off'],
    },
    {
      name: 'typing, Enters while working, then an exit',
      steps: [(t) => t.w.terminalStarted('t', INFO, false), (t) => t.w.terminalInput('t', 'fix it'), (t) => t.w.terminalInput('t', '\r'), (t) => t.w.terminalInput('t', '\r'), (t) => t.w.terminalExited('t', 0)],
      want: ['terminal:t on', 'terminal:t off'],
    },
    { name: 'closed while working', steps: [(t) => t.w.terminalStarted('t', INFO, true), (t) => t.w.terminalClosed('t')], want: ['terminal:t on', 'terminal:t off'] },
    { name: 'a waiting terminal closed, exited', steps: [(t) => t.w.terminalStarted('t', INFO, false), (t) => t.w.terminalExited('t', 1), (t) => t.w.terminalClosed('t')], want: [] },
    {
      name: 'a working terminal started again waiting',
      steps: [(t) => t.w.terminalStarted('t', INFO, true), (t) => t.w.terminalStarted('t', INFO, false)],
      want: ['terminal:t on', 'terminal:t off'],
    },
    {
      name: 'a chat reply, its status repeated',
      steps: [(t) => t.w.chat('c', INFO, chat('ready')), (t) => t.w.chat('c', INFO, chat('responding')), (t) => t.w.chat('c', INFO, chat('responding')), (t) => t.w.chat('c', INFO, chat('ready'))],
      want: ['chat:c on', 'chat:c off'],
    },
    { name: 'a chat dies while replying', steps: [(t) => t.w.chat('c', INFO, chat('responding')), (t) => t.w.chat('c', INFO, chat('exited', { unexpectedExit: true }))], want: ['chat:c on', 'chat:c off'] },
    { name: 'a chat closed while replying', steps: [(t) => t.w.chat('c', INFO, chat('responding')), (t) => t.w.chatClosed('c')], want: ['chat:c on', 'chat:c off'] },
    { name: 'a ready chat closed', steps: [(t) => t.w.chat('c', INFO, chat('ready')), (t) => t.w.chatClosed('c')], want: [] },
  ];
  for (const c of cases) {
    const t = watch();
    for (const step of c.steps) step(t);
    assert.deepEqual(t.work, c.want, c.name);
  }
});
