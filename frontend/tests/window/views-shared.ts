// What several of the views' scenario files share: sessions on disk, the MCP endpoint, a
// project chosen, a terminal's text pointed at, a webhook stub.

import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { claudePath, claudeTranscript, codexRollout, forkedClaudeTranscript } from './fixtures';
import { App, waitFor } from './harness';

export const CLAUDE_ID = '11111111-2222-4333-8444-555555555555';
export const FORK_ID = '22222222-3333-4444-8555-666666666666';
export const CLEAR_ID = '33333333-4444-4555-8666-777777777777';
export const CODEX_ID = '44444444-5555-4666-8777-888888888888';
export const MANY_ID = '55555555-6666-4777-8888-999999999999';
export const THINK_ID = '66666666-7777-4888-8999-aaaaaaaaaaaa';

// A transcript whose answers carry thinking and redacted-thinking blocks before their text.
export function thinkingTranscript(cwd: string): string {
  return claudeTranscript(THINK_ID, cwd, [
    { user: 'Think about the cache', assistant: 'The cache is fine.' },
    { user: 'And the queue?', assistant: 'The queue is fine too.' },
  ])
    .trimEnd()
    .split('\n')
    .map((line) => {
      const entry = JSON.parse(line) as { type: string; message: { content: unknown } };
      if (entry.type === 'assistant') entry.message.content = [{ type: 'thinking', thinking: 'pondering', signature: 'c2ln' }, { type: 'redacted_thinking', data: 'aGlkZGVu' }, ...(entry.message.content as unknown[])];
      return JSON.stringify(entry);
    })
    .join('\n') + '\n';
}

export function sessionFiles(home: string): Record<string, string> {
  const project = join(home, 'proj');
  mkdirSync(project, { recursive: true });
  mkdirSync(join(home, 'thinking'), { recursive: true });
  const codex = codexRollout(CODEX_ID, project, [{ user: 'Codex: tidy the readme', assistant: 'The readme is tidy.' }]);
  const filler = Array.from({ length: 30 }, (_, i) => ({ user: `Question number ${i}`, assistant: `Answer number ${i} with some text.` }));
  return {
    [claudePath(project, CLAUDE_ID)]: claudeTranscript(CLAUDE_ID, project, [
      { user: 'Refactor the parser module', assistant: 'Done with the parser.' },
      ...filler,
      { user: 'Where is the zephyrkumquat flag read?', assistant: 'The zephyrkumquat flag is read in config.cpp.', tools: ['Read'] },
    ]),
    [claudePath(project, FORK_ID)]: forkedClaudeTranscript(FORK_ID, project),
    // More hits of one word than the page asks for at a time.
    [claudePath(project, MANY_ID)]: claudeTranscript(
      MANY_ID,
      project,
      Array.from({ length: 130 }, (_, i) => ({ user: `Widget question ${i}`, assistant: `Widget answer ${i}` })),
    ),
    [claudePath(project, CLEAR_ID)]: claudeTranscript(CLEAR_ID, project, [
      { user: '<command-name>/clear</command-name>', assistant: 'Cleared.' },
      { user: 'Continue after the clear', assistant: 'Continuing.' },
    ]),
    [codex.path]: codex.text,
    // In a folder of its own, so the folder steps of the sessions scenario do not count it.
    [claudePath(join(home, 'thinking'), THINK_ID)]: thinkingTranscript(join(home, 'thinking')),
  };
}

// Claude Code lines with token usage: a user's question, then the reply's usage as the tool
// writes it (message id and request id, model, the four counts).
export function usageSession(sessionId: string, cwd: string, day: string, turns: { input: number; output: number; cacheWrite?: number; cacheRead?: number }[]): string {
  const lines: unknown[] = [];
  turns.forEach((turn, i) => {
    const timestamp = `${day}T12:0${i}:00.000Z`;
    lines.push({ type: 'user', uuid: `${sessionId}-u${i}`, sessionId, timestamp, cwd, message: { role: 'user', content: `Question ${i}` } });
    lines.push({
      type: 'assistant',
      uuid: `${sessionId}-a${i}`,
      sessionId,
      timestamp,
      cwd,
      requestId: `req-${sessionId}-${i}`,
      message: { id: `msg-${sessionId}-${i}`, role: 'assistant', model: 'claude-sonnet-4-5', content: [{ type: 'text', text: 'Answer' }], usage: { input_tokens: turn.input, output_tokens: turn.output, cache_creation_input_tokens: turn.cacheWrite ?? 0, cache_read_input_tokens: turn.cacheRead ?? 0 } },
    });
  });
  return lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
}

// What the stand-in MCP client of these scenarios sends: one tool call as the bridge makes it.
export async function mcpTool(endpoint: { url: string; token: string }, tool: string, args: Record<string, unknown>, signal?: AbortSignal, caller?: string) {
  const body = { tool, source: 'window-test', args, ...(caller ? { caller_session_id: caller } : {}) };
  const reply = await fetch(endpoint.url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${endpoint.token}` },
    body: JSON.stringify(body),
    signal,
  });
  return (await reply.json()) as { ok: boolean; kind?: string; error?: string; data?: Record<string, unknown> };
}

export async function mcpEndpoint(app: App): Promise<{ url: string; token: string }> {
  const file = join(app.dir, 'data', 'com.vornesk.tauri', 'mcp-rpc.json');
  return waitFor('the endpoint file', async () => (existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as { url: string; token: string }) : null), 150000);
}

// The page comes back with this project folder set, as a user's last choice is.
export async function useProject(app: App, proj: string): Promise<void> {
  await app.script("localStorage.setItem('tarnlex.projectPath', arguments[0]); return true", proj);
  await app.reload();
  await app.waitReady();
}

// Moves the pointer onto the middle of the given column of the active terminal's row that starts
// with prefix.
export async function pointAtTerminalText(app: App, prefix: string, column: number): Promise<void> {
  const spot = await app.script<{ x: number; y: number }>(
    `
      const host = document.querySelector('.terminal-host:not([hidden])');
      const row = Array.from(host.querySelectorAll('.xterm-rows > div')).find((r) => r.textContent.startsWith(arguments[0]));
      const cols = Number(host.dataset.size.split('x')[0]);
      const box = row.getBoundingClientRect();
      const cell = host.querySelector('.xterm-screen').getBoundingClientRect().width / cols;
      return { x: Math.round(box.left + cell * (arguments[1] + 0.5)), y: Math.round(box.top + box.height / 2) };`,
    prefix,
    column,
  );
  await app.pointerMove(spot.x, spot.y);
}

// A webhook endpoint on loopback that records what it is sent.
export async function webhookStub(): Promise<{ received: { url: string; body: string; signature: string }[]; port: number; close: () => void }> {
  const received: { url: string; body: string; signature: string }[] = [];
  const hook = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d: string) => (body += d));
    req.on('end', () => {
      received.push({ url: req.url ?? '', body, signature: String(req.headers['x-signature'] ?? '') });
      res.setHeader('Content-Type', 'application/json');
      res.end('{"ok":true}');
    });
  });
  await new Promise<void>((r) => hook.listen(0, '127.0.0.1', () => r()));
  return { received, port: (hook.address() as { port: number }).port, close: () => hook.close() };
}

// The notifications page: the master switch on and a generic webhook channel with its default events.
export async function addHookChannel(app: App, port: number, secret: string): Promise<void> {
  await app.clickRole('tab', 'Settings');
  await app.clickRole('button', 'Notifications', { role: 'navigation', name: 'Settings groups' });
  await app.clickRole('checkbox', 'Send to notification channels');
  await app.clickRole('button', 'Add channel');
  const form = { role: 'dialog', name: 'Add a notification channel' };
  await app.typeRole('textbox', 'Name', 'Team hook', form);
  await app.typeRole('textbox', 'Webhook URL', `http://127.0.0.1:${port}/hook/T0KEN`, form);
  await app.typeRole('textbox', 'Signing secret', secret, form);
}
