import assert from 'node:assert/strict';
import { test } from 'node:test';

import { controlInput, quotaSpent, runtimeReport, screenContext, screenPause, screenStop, type Activity, type SessionFacts } from '../../src/views/terminals/agent-runtime';
import type { Tab, TabOrigin } from '../../src/views/terminals/tabs';

const agent: TabOrigin = { kind: 'agent', toolId: 'claude-code', toolName: 'Claude Code', opts: { project_path: '/p', mode: 'new' } };

function tab(sessionId: string, origin: TabOrigin | null, exitCode: number | null = null, pid = 7): Tab {
  return { key: sessionId, title: sessionId, pid, sessionId, origin, exitCode };
}

test('the report names the agent tabs only, with what the page saw of them', () => {
  const now = 100_000;
  const activity = new Map<string, Activity>([
    ['busy', { lastActive: now - 500, lastOutput: now - 500 }],
    ['quiet', { lastActive: now - 4_200, lastOutput: now - 9_000 }],
    ['asking', { lastActive: now - 9_000, lastOutput: now - 9_000 }],
    ['done', { lastActive: now - 9_000, lastOutput: now - 9_000 }],
  ]);
  const facts: Record<string, SessionFacts> = {
    // Busy: the screen's prompt line is not read while output flows.
    busy: { queued: 2, paused: false, everCompleted: true, screen: ['Do you want to proceed?', '  Context left until auto-compact: 37%'] },
    quiet: { queued: 0, paused: false, everCompleted: false, screen: ['hello', ''] },
    asking: { queued: 1, paused: true, everCompleted: true, screen: ['Bash(rm -rf build)', ' Do you want to proceed?', ' ❯ 1. Yes', '   2. No', ''] },
    done: { queued: 0, paused: false, everCompleted: true, screen: ['All tests pass.', '> ', '  41.5% context left'] },
  };
  const report = runtimeReport(
    [
      tab('busy', agent),
      tab('quiet', agent),
      tab('asking', agent),
      tab('done', agent),
      tab('ended', agent, 0),
      tab('starting', agent, null, -1),
      tab('shell', { kind: 'shell', cwd: null }),
      tab('task', { kind: 'task', taskId: 3, cwd: null }),
    ],
    activity,
    now,
    (id) => facts[id] ?? { queued: 0, paused: false, everCompleted: false, screen: [] },
    [{ watcherId: 'w' }],
    [{ watcherId: 'w', sessionId: 'done', status: 'idle' }],
  );
  assert.deepEqual(report, {
    sessions: [
      { sessionId: 'busy', alive: true, responding: true, idleSec: 0, queued: 2, paused: false, everCompleted: true, contextPercent: 63 },
      { sessionId: 'quiet', alive: true, responding: false, idleSec: 4, queued: 0, paused: false, everCompleted: false },
      {
        sessionId: 'asking', alive: true, responding: false, idleSec: 9, queued: 1, paused: true, everCompleted: true,
        stopReason: 'awaiting-input', stopDetail: '❯ 1. Yes',
      },
      {
        sessionId: 'done', alive: true, responding: false, idleSec: 9, queued: 0, paused: false, everCompleted: true,
        stopReason: 'finished', contextPercent: 58.5,
      },
      { sessionId: 'ended', alive: false, responding: false, idleSec: 0, queued: 0, paused: false, everCompleted: false },
      { sessionId: 'starting', alive: false, responding: false, idleSec: 0, queued: 0, paused: false, everCompleted: false },
    ],
    watchers: [{ watcherId: 'w' }],
    watcherEvents: [{ watcherId: 'w', sessionId: 'done', status: 'idle' }],
  });
});

test('control actions type their keys; a restart or an unknown key types nothing', () => {
  const cases: [string, string | null, string | null][] = [
    ['key', 'enter', '\r'],
    ['key', 'esc', '\x1b'],
    ['key', 'down', '\x1b[B'],
    ['key', 'space', ' '],
    ['key', 'f1', null],
    ['key', 'toString', null],
    ['continue', null, '继续\r'],
    ['interrupt', null, '\x1b'],
    ['restart', null, null],
  ];
  for (const [action, key, typed] of cases) assert.equal(controlInput(action, key), typed, `${action} ${key}`);
});

test('a quiet screen tells why the CLI stopped, by the bottom-most line that shows it', () => {
  const cases: [string[], { reason: string; detail: string } | null][] = [
    [['Do you trust the files in this folder?', '❯ 1. Yes, proceed'], { reason: 'awaiting-input', detail: '❯ 1. Yes, proceed' }],
    [['Overwrite config? (y/N)'], { reason: 'awaiting-input', detail: 'Overwrite config? (y/N)' }],
    [['API Error: 401 · Please run /login'], { reason: 'auth-expired', detail: 'API Error: 401 · Please run /login' }],
    [['Claude AI usage limit reached|1765800000'], { reason: 'rate-limited', detail: 'Claude AI usage limit reached|1765800000' }],
    [['Context low (3% remaining) · Run /compact to compact & continue'], { reason: 'context-full', detail: 'Context low (3% remaining) · Run /compact to compact & continue' }],
    // An error with its countdown under it is still being retried.
    [['API Error (Connection error.)', 'Retrying in 8 seconds… (attempt 2/10)'], { reason: 'retrying', detail: 'Retrying in 8 seconds… (attempt 2/10)' }],
    [['API Error: Connection error.', '> '], { reason: 'failed', detail: 'API Error: Connection error.' }],
    // A sign scrolled far above the prompt box is history, not the state.
    [['Please run /login', ...Array.from({ length: 12 }, (_, i) => `line ${i}`)], null],
    [['All done.', '> '], null],
    [[], null],
  ];
  for (const [screen, want] of cases) assert.deepEqual(screenStop(screen), want, screen.join(' / '));
});

// The bottom rows of the real CLIs at their own questions to the person, as they draw them; an
// agent's keys into any of these wait for the person.
test('each agent CLI\'s permission and folder-trust questions read as awaiting the person', () => {
  const box = (rows: string[]) => ['╭──────────────────────────╮', ...rows.map((r) => `│ ${r} │`), '╰──────────────────────────╯'];
  const cases: [string, string[]][] = [
    ['Claude Code trust', ['Quick safety check: is this a project you created or one you trust?', '', '❯ 1. Yes, I trust this folder', '  2. No, exit', '', 'Enter to confirm · Esc to cancel']],
    ['Claude Code edit, second option chosen', ['Do you want to make this edit to a.ts?', '  1. Yes', "❯ 2. Yes, and don't ask again this session (shift+tab)", '  3. No, and tell Claude what to do differently (esc)']],
    ['Codex trust', ['Trust this folder?', 'Codex can read, edit, and run files here, subject to your permission settings.', '› 1. Trust and continue', '  2. Back to Agent Command Center', 'enter continue · esc back · ^c quit']],
    ['Codex command', ['Would you like to run the following command?', '  $ cat notes.txt', '› 1. Yes, proceed (y)', "  2. Yes, and don't ask again for this command (p)", '  3. No, and tell Codex what to do differently (esc)']],
    ['Codex edits', ['Would you like to make the following edits?', '› 1. Yes, proceed (y)', '  2. No, and tell Codex what to do differently (esc)']],
    ['Codex permissions', ['Would you like to grant these permissions?', '› 1. Yes, grant for this turn']],
    ['Gemini trust, question above the rows', box(['Do you trust the files in this folder?', '', 'Trusting a folder allows Gemini CLI to load its local configurations, including custom commands, hooks, MCP', 'servers, agent skills, and settings. These configurations could execute code on your behalf or change the behavior', 'of the CLI.', '', '', '● 1. Trust folder (proj)', '2. Trust parent folder (h)', "3. Don't trust", ''])],
    ['Gemini shell', box(["Allow execution of: 'rm, ls'?", '', '● 1. Allow once', '2. Allow for this session', '3. No, suggest changes (esc)'])],
    ['Gemini edit', box(['Apply this change?', '', '● 1. Allow once', '2. Allow for this session', '3. Modify with external editor', '4. No, suggest changes (esc)'])],
  ];
  for (const [what, screen] of cases) assert.equal(screenStop(screen)?.reason, 'awaiting-input', `${what}: ${JSON.stringify(screenStop(screen))}`);
});

test('the context use is read from the status line the CLI draws', () => {
  const cases: [string[], number | undefined][] = [
    [['  Context left until auto-compact: 12%'], 88],
    [['gpt-5 · 73% context left'], 27],
    [['context: 64.5% used'], 64.5],
    // The newest line wins over an older one higher up.
    [['Context left until auto-compact: 90%', 'Context left until auto-compact: 20%'], 80],
    [['no status here'], undefined],
  ];
  for (const [screen, want] of cases) assert.equal(screenContext(screen), want, screen.join(' / '));
});

test('a lost login or a spent balance on a quiet screen pauses the queue; other stops do not', () => {
  const cases: [string[], string | null][] = [
    [['API Error: 401 · Please run /login', '> '], 'auth-expired'],
    [['OAuth token has expired'], 'auth-expired'],
    [['Credit balance is too low', '> '], 'balance'],
    [['API Error: 403 {"error":{"message":"余额不足"}}'], 'balance'],
    [['Claude AI usage limit reached|1765800000'], null],
    [['API Error: Connection error.'], null],
    // Only the bottom of the screen counts, as for the stop reason.
    [['Credit balance is too low', ...Array.from({ length: 12 }, (_, i) => `line ${i}`)], null],
    [[], null],
  ];
  for (const [screen, want] of cases) assert.equal(screenPause(screen), want, screen.join(' / '));
});

test('a spent quota is the tool\'s own word on the last rows, not a reply that talks about rate limits', () => {
  const cases: [string[], string | null][] = [
    [['working', 'Claude usage limit reached. Your limit will reset at 5pm (UTC).', '> '], 'Claude usage limit reached. Your limit will reset at 5pm (UTC).'],
    [["■ You've hit your usage limit. Try again at 3:00 PM."], "■ You've hit your usage limit. Try again at 3:00 PM."],
    [['API Error: 429 {"type":"error","error":{"type":"rate_limit_error"}}'], 'API Error: 429 {"type":"error","error":{"type":"rate_limit_error"}}'],
    [['The handler applies a rate limit of 10 requests per second.', '> '], null],
    [['Too many requests are rejected by the rate limiter we added.'], null],
    [['Claude usage limit reached.', ...Array.from({ length: 8 }, (_, i) => `later line ${i}`)], null],
  ];
  for (const [screen, want] of cases) assert.equal(quotaSpent(screen), want, screen.join(' / '));
});
