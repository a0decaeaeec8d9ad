import assert from 'node:assert/strict';
import { test } from 'node:test';

import { countQueued, pausedQueues, pauseQueue, queuedCount, queuePaused, resumeQueue, sentByPerson } from '../../src/views/terminals/agent-queue';

test('queued messages are counted per session and a session with none is dropped', () => {
  countQueued('a', 1);
  countQueued('a', 1);
  countQueued('b', 1);
  assert.deepEqual(queuedCount.value, { a: 2, b: 1 });
  countQueued('a', -1);
  countQueued('b', -1);
  assert.deepEqual(queuedCount.value, { a: 1 });
  countQueued('a', -1);
  assert.deepEqual(queuedCount.value, {});
});

test('a pause the screen caused ends when the person sends in the tab; one they chose waits for Resume', () => {
  const cases: ['auth-expired' | 'balance' | 'user', boolean][] = [
    ['auth-expired', false],
    ['balance', false],
    ['user', true],
  ];
  for (const [why, stillPaused] of cases) {
    pauseQueue('s', why);
    assert.equal(queuePaused('s'), true, why);
    assert.equal(queuePaused('other'), false, why);
    sentByPerson('s');
    assert.equal(queuePaused('s'), stillPaused, why);
    resumeQueue('s');
    assert.deepEqual(pausedQueues.value, {}, why);
  }
  // Names that are also object keys are sessions like any other.
  assert.equal(queuePaused('toString'), false);
});
