import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createBridge } from '../../src/ipc/bridge';
import { useBridge } from '../../src/ipc/invoke';
import { pty } from '../../src/views/terminals/api';
import { decodeSnapshot } from '../../src/views/terminals/snapshot';

test('the header gives columns and rows in little-endian order', () => {
  const cases = [
    { head: [0x50, 0x00, 0x18, 0x00], cols: 80, rows: 24 },
    { head: [0x2c, 0x01, 0x64, 0x00], cols: 300, rows: 100 },
    { head: [0xff, 0xff, 0x01, 0x00], cols: 65535, rows: 1 },
    { head: [0, 0, 0, 0], cols: 0, rows: 0 },
  ];
  for (const c of cases) {
    const s = decodeSnapshot(new Uint8Array([...c.head, 0x41]));
    assert.equal(s.cols, c.cols);
    assert.equal(s.rows, c.rows);
    assert.deepEqual([...s.data], [0x41]);
  }
});

test('the data after the header is kept byte for byte, even a split character', () => {
  const body = new Uint8Array([80, 0, 24, 0, 0x1b, 0x5b, 0x48, 0xe4, 0xb8]);
  assert.deepEqual([...decodeSnapshot(body).data], [0x1b, 0x5b, 0x48, 0xe4, 0xb8]);
  assert.equal(decodeSnapshot(new Uint8Array([80, 0, 24, 0])).data.length, 0);
});

test('a body shorter than the header is refused', () => {
  assert.throws(() => decodeSnapshot(new Uint8Array([80, 0, 24])), /快照数据不完整（3 字节）/);
});

test('pty_snapshot asks for the history unless told otherwise and decodes the answer', async () => {
  const bodies: string[] = [];
  useBridge(
    createBridge(async (_url, init) => {
      bodies.push(String(init.body));
      return new Response(new Uint8Array([80, 0, 24, 0, 104, 105]), { headers: { 'Content-Type': 'application/octet-stream' } });
    }),
  );
  const snap = await pty.snapshot(3);
  await pty.snapshot(3, false);
  assert.deepEqual(JSON.parse(bodies[0]), { pid: 3, includeHistory: true });
  assert.deepEqual(JSON.parse(bodies[1]), { pid: 3, includeHistory: false });
  assert.equal(new TextDecoder().decode(snap.data), 'hi');
});
