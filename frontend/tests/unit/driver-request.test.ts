// The window harness's requests to WebKitWebDriver, against a loopback server that answers, never
// answers, closes the kept connection, or answers with an error.
import assert from 'node:assert/strict';
import { Agent, createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { test } from 'node:test';

import { driverRequest } from '../window/harness';

type Handler = (req: IncomingMessage, res: ServerResponse, body: string, count: number) => void;

async function withServer(handler: Handler, body: (base: string, agent: Agent) => Promise<void>): Promise<void> {
  let count = 0;
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (c: Buffer) => (text += c.toString()));
    req.on('end', () => handler(req, res, text, ++count));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const agent = new Agent({ keepAlive: true });
  try {
    await body(`http://127.0.0.1:${(server.address() as AddressInfo).port}`, agent);
  } finally {
    agent.destroy();
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  }
}

const answer = (res: ServerResponse, status: number, value: unknown) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ value }));
};

test('a driver request gets its answer, its status, or fails within its bound', async () => {
  // A bound that only a request never answered reaches, even on a loaded machine.
  const cases: { name: string; handler: Handler; want: { status: number; value: unknown } | RegExp; boundMs?: number }[] = [
    { name: 'an answer with the body sent', handler: (req, res, body) => answer(res, 200, { method: req.method, body: JSON.parse(body) }), want: { status: 200, value: { method: 'POST', body: { script: 'return 1' } } } },
    { name: 'an error status kept', handler: (_req, res) => answer(res, 404, { error: 'no such element' }), want: { status: 404, value: { error: 'no such element' } } },
    { name: 'no answer at all', handler: () => undefined, want: /no answer/, boundMs: 300 },
    { name: 'half an answer', handler: (_req, res) => { res.writeHead(200); res.write('{"value": '); }, want: /no answer/, boundMs: 300 },
    { name: 'an answer that is not JSON', handler: (_req, res) => res.end('<html>'), want: /JSON/ },
  ];
  for (const c of cases) {
    await withServer(c.handler, async (base, agent) => {
      const got = driverRequest(agent, `${base}/session/s/execute/sync`, 'POST', { script: 'return 1' }, Date.now() + (c.boundMs ?? 60000));
      if (c.want instanceof RegExp) {
        await assert.rejects(got, c.want, c.name);
      } else {
        const { status, json } = await got;
        assert.deepEqual({ status, value: json.value }, c.want, c.name);
      }
    });
  }
});

test('a kept connection the driver closed is replaced, and the request sent once more', async () => {
  // The server answers the first request of each connection and closes the connection at the
  // second, as a driver that dropped an idle kept connection does.
  const served = new WeakMap<object, number>();
  let closed = 0;
  await withServer((req, res, _body, count) => {
    const socket = req.socket;
    const n = (served.get(socket) ?? 0) + 1;
    served.set(socket, n);
    if (n > 1) {
      closed++;
      socket.destroy();
      return;
    }
    answer(res, 200, count);
  }, async (base, agent) => {
    for (let i = 0; i < 4; i++) {
      const { status } = await driverRequest(agent, `${base}/status`, 'GET', undefined, Date.now() + 5000);
      assert.equal(status, 200);
    }
  });
  assert.equal(closed, 3, 'every request after the first met a closed connection');
});

test('a request over a kept connection that gets no answer fails once, leaving nothing to fail later', async () => {
  // Given up on, the request's connection is torn down; its error must not send it again, since
  // nobody waits for that one: it would fail unhandled and end the whole test run.
  const unhandled: unknown[] = [];
  const note = (e: unknown) => unhandled.push(e);
  process.on('unhandledRejection', note);
  try {
    await withServer((_req, res, _body, count) => {
      if (count === 1) answer(res, 200, 'first');
    }, async (base, agent) => {
      await driverRequest(agent, `${base}/status`, 'GET', undefined, Date.now() + 5000);
      await assert.rejects(driverRequest(agent, `${base}/status`, 'GET', undefined, Date.now() + 300), /no answer/);
      // A request sent again would have the bound already passed: it fails at the next timer turn.
      await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => setImmediate(r));
    });
  } finally {
    process.off('unhandledRejection', note);
  }
  assert.deepEqual(unhandled, []);
});
