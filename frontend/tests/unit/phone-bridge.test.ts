import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { createBridge } from '../../src/ipc/bridge';
import { useBridge } from '../../src/ipc/invoke';
import type { ChatStatus } from '../../src/views/chat/store';
import type { AppSession } from '../../src/views/sessions/model';

// The page keeps its workspace choice in local storage, which node lacks: a map stands in,
// set before the modules that read it are loaded.
const kept = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => kept.set(k, v), removeItem: (k: string) => kept.delete(k) },
});
const { chatFor, MISSING_SESSION, MISSING_SESSION_OR_TEXT, NO_CHAT_VIEW, NO_CHAT_VIEW_SHORT, onInterrupt, onSend, phoneDrafts, preview } = await import(
  '../../src/views/chat/phone-bridge'
);
const { chats } = await import('../../src/views/chat/store');
const { appSessions } = await import('../../src/views/sessions/store');
const { dismiss, toasts } = await import('../../src/app/toasts');

// The messages the answers raised go by themselves only after their while, which would keep the
// process alive that long after the last test.
after(() => {
  for (const t of toasts.value) dismiss(t.id);
});

// Every call the page makes: commands and the acknowledgements it emits.
function recordCalls(): [string, Record<string, unknown>][] {
  const calls: [string, Record<string, unknown>][] = [];
  useBridge(
    createBridge(async (url, init) => {
      calls.push([decodeURIComponent(url.slice('ipc://localhost/'.length)), JSON.parse(String(init.body)) as Record<string, unknown>]);
      return new Response('null', { status: 200, headers: { 'Content-Type': 'application/json' } });
    }),
  );
  return calls;
}

const session = (id: string, cli: string | null): AppSession => ({
  id, title: id, project_path: null, is_favorite: false, is_locked: false, status: 'active', claude_session_id: cli, color: null,
  provider_id: 'claude-code', created_at: '', updated_at: '', deleted_at: null, last_message: null, cli_args: null, has_memory: false,
  model: '', effort: null, forked_from_cli_session_id: null, workspace_id: 'local', binding_state: null, title_source: null,
});
const status = (cli: string | null) => ({ claudeSessionId: cli }) as ChatStatus;

test('phone bridge: a session is driven by the chat named by it or running its tool session', () => {
  appSessions.value = [session('s1', 'cli-1'), session('s2', null)];
  chats.value = [{ key: 'chat-a', cwd: '/w', status: status('cli-1'), entries: [] }, { key: 's2', cwd: '/w', status: null, entries: [] }];
  assert.equal(chatFor('s1')?.key, 'chat-a');
  assert.equal(chatFor('s2')?.key, 's2');
  assert.equal(chatFor('s3'), null);
  assert.equal(preview('x'.repeat(40)), 'x'.repeat(40));
  assert.equal(preview('y'.repeat(41)), `${'y'.repeat(40)}…`);
});

test('phone bridge: every request with an id gets one answer', async () => {
  appSessions.value = [session('s1', 'cli-1'), session('s9', null)];
  chats.value = [{ key: 'chat-a', cwd: '/w', status: status('cli-1'), entries: [] }];
  const calls = recordCalls();
  onSend({ reqId: 'r1', sessionId: 's1', text: 'hello', submit: true });
  onSend({ reqId: 'r2', sessionId: 's1', text: 'draft', submit: false });
  onSend({ reqId: 'r3', sessionId: 's9', text: 'x', submit: true });
  onSend({ reqId: 'r4', sessionId: '', text: 'x' });
  onSend({ sessionId: 's1', text: 'no id' });
  onInterrupt({ reqId: 'r5', sessionId: 's1' });
  onInterrupt({ reqId: 'r6', sessionId: 's9' });
  onInterrupt({ reqId: 'r7' });
  await new Promise((resolve) => setTimeout(resolve, 0));
  const acks = calls.filter(([name]) => name === 'plugin:event|emit').map(([, args]) => args.payload);
  assert.deepEqual(acks, [
    { req_id: 'r1', ok: true, detail: null },
    { req_id: 'r2', ok: true, detail: null },
    { req_id: 'r3', ok: false, detail: NO_CHAT_VIEW },
    { req_id: 'r4', ok: false, detail: MISSING_SESSION_OR_TEXT },
    { req_id: 'r5', ok: true, detail: null },
    { req_id: 'r6', ok: false, detail: NO_CHAT_VIEW_SHORT },
    { req_id: 'r7', ok: false, detail: MISSING_SESSION },
  ]);
  assert.ok(calls.every(([name, args]) => name !== 'plugin:event|emit' || args.event === 'remote:chat-bridge-result'));
  assert.deepEqual(calls.filter(([name]) => name.startsWith('claude_chat')), [
    ['claude_chat_send', { sessionKey: 'chat-a', text: 'hello' }],
    ['claude_chat_interrupt', { sessionKey: 'chat-a' }],
  ]);
  assert.deepEqual(phoneDrafts.value, { 'chat-a': 'draft' });
});
