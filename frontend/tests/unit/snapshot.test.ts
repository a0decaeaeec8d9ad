import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createBridge } from '../../src/ipc/bridge';
import { useBridge } from '../../src/ipc/invoke';
import { pty } from '../../src/views/terminals/api';
import { decodeSnapshot } from '../../src/views/terminals/snapshot';

const NO_OFFSET = [0, 0, 0, 0, 0, 0, 0, 0];

test('the header gives columns, rows and the output offset in little-endian order', () => {
  const cases = [
    { head: [0x50, 0x00, 0x18, 0x00, ...NO_OFFSET], cols: 80, rows: 24, offset: 0 },
    { head: [0x2c, 0x01, 0x64, 0x00, 0x70, 0x11, 0x01, 0, 0, 0, 0, 0], cols: 300, rows: 100, offset: 70000 },
    { head: [0xff, 0xff, 0x01, 0x00, 0, 0, 0, 0, 0x01, 0, 0, 0], cols: 65535, rows: 1, offset: 2 ** 32 },
    { head: [0, 0, 0, 0, ...NO_OFFSET], cols: 0, rows: 0, offset: 0 },
  ];
  for (const c of cases) {
    const s = decodeSnapshot(new Uint8Array([...c.head, 0x41]));
    assert.equal(s.cols, c.cols);
    assert.equal(s.rows, c.rows);
    assert.equal(s.offset, c.offset);
    assert.deepEqual([...s.data], [0x41]);
  }
});

test('the data after the header is kept byte for byte, even a split character', () => {
  const body = new Uint8Array([80, 0, 24, 0, ...NO_OFFSET, 0x1b, 0x5b, 0x48, 0xe4, 0xb8]);
  assert.deepEqual([...decodeSnapshot(body).data], [0x1b, 0x5b, 0x48, 0xe4, 0xb8]);
  assert.equal(decodeSnapshot(new Uint8Array([80, 0, 24, 0, ...NO_OFFSET])).data.length, 0);
});

test('a body shorter than the header is refused', () => {
  assert.throws(() => decodeSnapshot(new Uint8Array([80, 0, 24, 0, 1, 2])), /快照数据不完整（6 字节）/);
});

test('pty_snapshot asks for the history unless told otherwise and decodes the answer', async () => {
  const bodies: string[] = [];
  useBridge(
    createBridge(async (_url, init) => {
      bodies.push(String(init.body));
      return new Response(new Uint8Array([80, 0, 24, 0, 9, ...NO_OFFSET.slice(1), 104, 105]), { headers: { 'Content-Type': 'application/octet-stream' } });
    }),
  );
  const snap = await pty.snapshot(3);
  await pty.snapshot(3, false);
  await pty.read(3, snap.offset);
  await pty.read(3);
  assert.deepEqual(JSON.parse(bodies[0]), { pid: 3, includeHistory: true });
  assert.deepEqual(JSON.parse(bodies[1]), { pid: 3, includeHistory: false });
  assert.equal(new TextDecoder().decode(snap.data), 'hi');
  // The first read after the snapshot goes on from where it ends; later reads name no place.
  assert.deepEqual(JSON.parse(bodies[2]), { pid: 3, fromOffset: 9 });
  assert.deepEqual(JSON.parse(bodies[3]), { pid: 3 });
});
