import assert from 'node:assert/strict';
import { test } from 'node:test';

import type { Bridge } from '../../src/ipc/bridge';
import { events, useBridge } from '../../src/ipc/invoke';
import { pauseDownload, snapshot, startDownload, type DlSnapshot } from '../../src/views/updater/store';

const state = (status: DlSnapshot['status'], downloaded: number, total: number | null): DlSnapshot => ({
  status, version: '9.0.0', downloaded, total, speed: 0, sourceIndex: 0, sourceLabel: 's', url: 'http://127.0.0.1/p', error: null,
});

// A bridge whose answers are released by the test, so an event can overtake one.
function heldBridge(): { bridge: Bridge; answer: (value: DlSnapshot) => void } {
  let release: (value: DlSnapshot) => void = () => undefined;
  const invoke = <T>() => new Promise<T>((r) => (release = r as (value: DlSnapshot) => void));
  return { bridge: { invoke, invokeBytes: () => Promise.reject(new Error('unused')), raw: () => Promise.reject(new Error('unused')) }, answer: (v) => release(v) };
}

test('updater: a command answer older than an event that overtook it does not replace the event', async () => {
  const held = heldBridge();
  useBridge(held.bridge);
  const started = startDownload(1);
  events.receive('updater://download-progress', state('downloading', 524288, 3145728), (e) => { throw e; });
  held.answer(state('downloading', 0, null));
  await started;
  assert.deepEqual(snapshot.value, state('downloading', 524288, 3145728));

  // With no event in between, the answer is the newest word.
  const paused = pauseDownload();
  held.answer(state('paused', 524288, 3145728));
  await paused;
  assert.equal(snapshot.value?.status, 'paused');
});
