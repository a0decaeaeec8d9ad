// Transcripts written the way the tools write them, for the window scenarios and the benchmarks:
// Claude Code's JSON lines under ~/.claude/projects/<encoded folder>/<id>.jsonl and Codex's
// rollout files under ~/.codex/sessions/<yyyy>/<mm>/<dd>/; pictures as an encoder writes them.
import { deflateSync } from 'node:zlib';

// Claude Code's folder name for a project: every character but ASCII letters and digits is "-".
export function encodeProject(path: string): string {
  return [...path].map((c) => (/[A-Za-z0-9]/.test(c) ? c : '-')).join('');
}

export interface Turn {
  user: string;
  assistant: string;
  // Tools the assistant calls after its text, as tool_use blocks.
  tools?: string[];
}

interface ClaudeLine {
  type: string;
  uuid: string;
  parentUuid: string | null;
  sessionId: string;
  timestamp: string;
  cwd: string;
  message: { role: string; content: unknown };
}

function stamp(base: number, i: number): string {
  return new Date(base + i * 1000).toISOString();
}

// A linear conversation, one user line and one assistant line per turn.
export function claudeTranscript(sessionId: string, cwd: string, turns: Turn[], base = Date.parse('2026-11-20T09:00:00Z')): string {
  const lines: ClaudeLine[] = [];
  let parent: string | null = null;
  turns.forEach((turn, i) => {
    const u = `${sessionId}-u${i}`;
    const a = `${sessionId}-a${i}`;
    lines.push({ type: 'user', uuid: u, parentUuid: parent, sessionId, timestamp: stamp(base, 2 * i), cwd, message: { role: 'user', content: turn.user } });
    lines.push({
      type: 'assistant',
      uuid: a,
      parentUuid: u,
      sessionId,
      timestamp: stamp(base, 2 * i + 1),
      cwd,
      message: {
        role: 'assistant',
        content: [{ type: 'text', text: turn.assistant }, ...(turn.tools ?? []).map((name, k) => ({ type: 'tool_use', id: `${a}-t${k}`, name, input: {} }))],
      },
    });
    parent = a;
  });
  return lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
}

// A conversation that was forked: branch A is written first, then branch B from the same point;
// B is newer, so it is the active branch.
export function forkedClaudeTranscript(sessionId: string, cwd: string): string {
  const base = Date.parse('2026-11-21T09:00:00Z');
  const mk = (uuid: string, parent: string | null, role: 'user' | 'assistant', text: string, i: number): ClaudeLine => ({
    type: role,
    uuid,
    parentUuid: parent,
    sessionId,
    timestamp: stamp(base, i),
    cwd,
    message: { role, content: role === 'user' ? text : [{ type: 'text', text }] },
  });
  return (
    [
      mk('f-u1', null, 'user', 'Start the fork test', 0),
      mk('f-a1', 'f-u1', 'assistant', 'Ready.', 1),
      mk('f-u2a', 'f-a1', 'user', 'branch A question', 2),
      mk('f-a2a', 'f-u2a', 'assistant', 'branch A answer', 3),
      mk('f-u2b', 'f-a1', 'user', 'branch B question', 4),
      mk('f-a2b', 'f-u2b', 'assistant', 'branch B answer', 5),
    ]
      .map((l) => JSON.stringify(l))
      .join('\n') + '\n'
  );
}

// A Codex rollout file with its session meta and messages.
export function codexRollout(id: string, cwd: string, turns: Turn[], when = '2026-11-22T08:30:00Z'): { path: string; text: string } {
  const d = new Date(when);
  const y = d.getUTCFullYear();
  const m = String(d.getUTCMonth() + 1).padStart(2, '0');
  const day = String(d.getUTCDate()).padStart(2, '0');
  const file = `rollout-${y}-${m}-${day}T${when.slice(11, 19).replace(/:/g, '-')}-${id}.jsonl`;
  const lines: unknown[] = [{ timestamp: when, type: 'session_meta', payload: { id, cwd, timestamp: when, model_provider: 'openai' } }];
  turns.forEach((turn, i) => {
    const ts = new Date(d.getTime() + (i + 1) * 1000).toISOString();
    lines.push({ timestamp: ts, type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: turn.user }] } });
    lines.push({ timestamp: ts, type: 'response_item', payload: { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: turn.assistant }] } });
  });
  return { path: `.codex/sessions/${y}/${m}/${day}/${file}`, text: lines.map((l) => JSON.stringify(l)).join('\n') + '\n' };
}

// A Codex login whose ID token names the account, and an access token valid for an hour.
export function codexLogin(email: string, plan: string): { text: string; access: string } {
  const part = (claims: object) => Buffer.from(JSON.stringify(claims)).toString('base64url');
  const access = `h.${part({ exp: Math.floor(Date.now() / 1000) + 3600 })}.s`;
  const id = `h.${part({ email, 'https://api.openai.com/auth': { chatgpt_plan_type: plan, chatgpt_account_id: 'acc-w' } })}.s`;
  return { text: JSON.stringify({ tokens: { access_token: access, id_token: id, refresh_token: 'r' } }, null, 2), access };
}

export function claudePath(cwd: string, sessionId: string): string {
  return `.claude/projects/${encodeProject(cwd)}/${sessionId}.jsonl`;
}

// A PNG of one colour (zlib-compressed rows, CRCs).
export function png(w: number, h: number, rgb: [number, number, number]): Buffer {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b: Buffer) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => rgb).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A stand-in "claude" that starts its sessions as Claude Code does: at its start, and again at
// each "/clear" typed into it, it begins a transcript (one turn of 100·n input and 10·n output
// tokens, n counting the transcripts) and runs the SessionStart hooks of its settings.json
// through the shell, the hook's JSON on their standard input. A system prompt file it is given
// is copied to claude-prompt.json in HOME with its path, and its lines are printed.
export const HOOKED_CLAUDE = `#!/usr/bin/env node
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { randomUUID } = require('crypto');
const { spawnSync } = require('child_process');
const args = process.argv.slice(2);
if (args[0] === '--version') {
  console.log('2.1.0 (Claude Code)');
  process.exit(0);
}
const dir = process.env.CLAUDE_CONFIG_DIR || path.join(os.homedir(), '.claude');
const at = args.indexOf('--append-system-prompt-file');
if (at >= 0) {
  const file = args[at + 1];
  const text = fs.readFileSync(file, 'utf8');
  fs.writeFileSync(path.join(os.homedir(), 'claude-prompt.json'), JSON.stringify({ file, text }));
  for (const line of text.split('\\n')) console.log('prompt> ' + line);
}
let n = 0;
function hooks(source) {
  let settings = {};
  try { settings = JSON.parse(fs.readFileSync(path.join(dir, 'settings.json'), 'utf8')); } catch (_) {}
  const groups = (settings.hooks && settings.hooks.SessionStart) || [];
  return groups.filter((g) => !g.matcher || new RegExp(g.matcher).test(source)).flatMap((g) => g.hooks || []).filter((h) => h.type === 'command');
}
function begin(source) {
  n += 1;
  const id = randomUUID();
  const cwd = process.cwd();
  const folder = path.join(dir, 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
  fs.mkdirSync(folder, { recursive: true });
  const transcript = path.join(folder, id + '.jsonl');
  const timestamp = new Date().toISOString();
  const usage = { input_tokens: 100 * n, output_tokens: 10 * n, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  fs.writeFileSync(transcript, [
    { type: 'user', uuid: id + '-u', sessionId: id, timestamp, cwd, message: { role: 'user', content: 'Question ' + n } },
    { type: 'assistant', uuid: id + '-a', sessionId: id, timestamp, cwd, requestId: 'req-' + id, message: { id: 'msg-' + id, role: 'assistant', model: 'claude-sonnet-4-5', content: [{ type: 'text', text: 'Answer' }], usage } },
  ].map((l) => JSON.stringify(l)).join('\\n') + '\\n');
  const input = JSON.stringify({ session_id: id, transcript_path: transcript, cwd, hook_event_name: 'SessionStart', source });
  for (const h of hooks(source)) spawnSync('/bin/sh', ['-c', h.command], { input, stdio: ['pipe', 'ignore', 'inherit'], timeout: 30000 });
  console.log('session ' + source + ' ' + n);
}
begin('startup');
console.log('stub agent ready');
require('readline').createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === '/clear') begin('clear');
  else console.log('heard ' + line);
});
`;
