import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CommandRejected, createBridge, EventHub, rejectionText, type Body, type Fetcher, type Poster } from '../../src/ipc/bridge';
import { useBridge } from '../../src/ipc/invoke';
import { pty } from '../../src/views/terminals/api';

interface Seen {
  url: string;
  body: Body;
}

// A fetch that answers like the shell's ipc:// scheme: JSON, raw bytes or a 400 rejection.
function fakeFetch(status: number, type: string, body: string | Uint8Array, seen: Seen[] = []): Fetcher {
  return async (url, init) => {
    seen.push({ url, body: init.body });
    return new Response(typeof body === 'string' ? body : Buffer.from(body), { status, headers: { 'Content-Type': type } });
  };
}

test('a command is posted to ipc://localhost/<name> with its arguments as JSON', async () => {
  const seen: Seen[] = [];
  useBridge(createBridge(fakeFetch(200, 'application/json', '7', seen)));
  assert.equal(await pty.spawn({ file: 'bash', args: ['-l'], cols: 80, rows: 24, cwd: null, env: {} }), 7);
  assert.equal(seen[0].url, 'ipc://localhost/pty_spawn');
  assert.deepEqual(JSON.parse(String(seen[0].body)), { file: 'bash', args: ['-l'], cols: 80, rows: 24, cwd: null, env: {} });
});

test('plugin command names are percent-encoded in the path', async () => {
  const seen: Seen[] = [];
  await createBridge(fakeFetch(200, 'application/json', '"1.0"', seen)).invoke('plugin:app|version');
  assert.equal(seen[0].url, 'ipc://localhost/plugin%3Aapp%7Cversion');
  assert.equal(seen[0].body, '{}');
});

test('an empty answer is null and a byte answer is a Uint8Array', async () => {
  assert.equal(await createBridge(fakeFetch(200, 'application/json', '')).invoke('pty_write'), null);
  const bytes = await createBridge(fakeFetch(200, 'application/octet-stream', new Uint8Array([1, 2, 255]))).invoke<Uint8Array>('pty_read');
  assert.deepEqual([...bytes], [1, 2, 255]);
});

test('rejections carry the core text, whichever form it takes', async () => {
  const cases: { body: string; text: string }[] = [
    { body: JSON.stringify('路径不存在: /nope'), text: '路径不存在: /nope' },
    { body: JSON.stringify(JSON.stringify({ code: 'NOT_FOUND', message: '会话不存在' })), text: '会话不存在' },
    { body: 'Command nope not found', text: 'Command nope not found' },
    { body: JSON.stringify({ message: '内部错误' }), text: '内部错误' },
    { body: JSON.stringify('{not json'), text: '{not json' },
  ];
  for (const c of cases) {
    const bridge = createBridge(fakeFetch(400, 'application/json', c.body));
    await assert.rejects(bridge.invoke('x'), (e: unknown) => {
      assert.ok(e instanceof CommandRejected);
      assert.equal(e.message, c.text);
      assert.equal(e.command, 'x');
      return true;
    });
  }
});

test('the page-level form sends raw bytes untouched and rejects with the core value itself', async () => {
  const seen: Seen[] = [];
  const ok = createBridge(fakeFetch(200, 'application/octet-stream', new Uint8Array([9]), seen));
  assert.deepEqual([...((await ok.raw('test_bytes', new Uint8Array([0, 255]))) as Uint8Array)], [9]);
  assert.ok(seen[0].body instanceof Uint8Array);
  assert.deepEqual([...(seen[0].body as Uint8Array)], [0, 255]);
  const refused = createBridge(fakeFetch(400, 'application/json', JSON.stringify('失败了')));
  await assert.rejects(refused.raw('test_fail'), (e: unknown) => e === '失败了');
});

test('a call that never reaches the core is a rejection too', async () => {
  const bridge = createBridge(async () => {
    throw new TypeError('Load failed');
  });
  await assert.rejects(bridge.invoke('pty_read'), /命令 pty_read 无法送达: Load failed/);
});

// A message handler that answers like the shell's: [status, content type, text], bytes in base64.
function fakePoster(status: number, body: string | Uint8Array, seen: [string, string][] = []): Poster {
  return async (message) => {
    seen.push(message);
    if (typeof body === 'string') return [status, 'application/json', body];
    return [status, 'application/octet-stream', Buffer.from(body).toString('base64')];
  };
}

test('with the message handler, calls are posted as [name, JSON text]; bytes either way still go by fetch', async () => {
  const posted: [string, string][] = [];
  const fetched: Seen[] = [];
  const bridge = createBridge(fakeFetch(200, 'application/octet-stream', new Uint8Array([9]), fetched), fakePoster(200, '7', posted));
  assert.equal(await bridge.invoke('plugin:app|version', { a: 1 }), 7);
  assert.equal(await bridge.raw('get_instance_id'), 7);
  assert.deepEqual(posted, [
    ['plugin:app|version', '{"a":1}'],
    ['get_instance_id', '{}'],
  ]);
  assert.deepEqual([...((await bridge.raw('test_bytes', new Uint8Array([0, 255]))) as Uint8Array)], [9]);
  assert.deepEqual([...(await bridge.invokeBytes('pty_read', { pid: 1 }))], [9]);
  assert.deepEqual(
    fetched.map((f) => f.url),
    ['ipc://localhost/test_bytes', 'ipc://localhost/pty_read'],
  );
  assert.equal(posted.length, 2);
});

test('message answers read as fetch answers do', async () => {
  const cases: { status: number; body: string | Uint8Array; value?: unknown; rejected?: unknown }[] = [
    { status: 200, body: '{"n":[1,2],"t":"会话 ✓"}', value: { n: [1, 2], t: '会话 ✓' } },
    { status: 200, body: '', value: null },
    { status: 200, body: new Uint8Array([1, 2, 255]), value: new Uint8Array([1, 2, 255]) },
    { status: 400, body: JSON.stringify('失败了'), rejected: '失败了' },
    { status: 403, body: JSON.stringify('IPC 只接受应用自身页面的调用'), rejected: 'IPC 只接受应用自身页面的调用' },
    { status: 500, body: 'not json', rejected: 'not json' },
  ];
  for (const c of cases) {
    const bridge = createBridge(fakeFetch(500, 'text/plain', 'fetch was used'), fakePoster(c.status, c.body));
    if ('rejected' in c) await assert.rejects(bridge.raw('x'), (e: unknown) => e === c.rejected);
    else assert.deepEqual(await bridge.raw('x'), c.value);
  }
});

test('a message the handler refuses to carry is an undelivered call', async () => {
  const bridge = createBridge(fakeFetch(200, 'application/json', '1'), async () => {
    throw new Error('handler gone');
  });
  await assert.rejects(bridge.invoke('pty_read'), /命令 pty_read 无法送达: handler gone/);
});

test('rejectionText of odd values stays readable', () => {
  assert.equal(rejectionText(null), 'null');
  assert.equal(rejectionText(42), '42');
});

test('events reach every listener until it unlistens; a throwing listener does not stop the others', () => {
  const hub = new EventHub();
  const got: unknown[] = [];
  const errors: unknown[] = [];
  hub.listen('pty-host-gap', () => {
    throw new Error('boom');
  });
  const off = hub.listen('pty-host-gap', (p) => got.push(p));
  hub.receive('pty-host-gap', { session_id: 's' }, (e) => errors.push(e));
  off();
  hub.receive('pty-host-gap', { session_id: 't' }, (e) => errors.push(e));
  hub.receive('other', 1, (e) => errors.push(e));
  assert.deepEqual(got, [{ session_id: 's' }]);
  assert.equal(errors.length, 2);
});
