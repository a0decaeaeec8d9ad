import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fitScrollbarPerWrite } from '../../src/views/terminals/scrollbar-fit';

// A viewport as xterm.js 6.0 has it: `_sync()` from its listener of buffer scrolls, `_sync(y)`
// from its own sync queued for the next frame. Each fit is recorded with its argument count.
function viewport() {
  const fits: number[] = [];
  const vp = {
    _sync(...args: [number?]) {
      assert.equal(this, vp, 'fitted as the viewport itself');
      fits.push(args.length);
    },
  };
  return { vp, fits };
}

test('while output is unparsed the per-line fits of the scroll bar wait for the write, and are done once then', () => {
  const { vp, fits } = viewport();
  let writing = true;
  const settle = fitScrollbarPerWrite({ _core: { _viewport: vp } }, () => writing);
  for (let line = 0; line < 1000; line++) vp._sync();
  assert.deepEqual(fits, [], 'none while the write is parsed');
  // xterm.js's own queued sync names its position and goes through.
  vp._sync(undefined);
  assert.deepEqual(fits, [1]);
  settle();
  settle();
  assert.deepEqual(fits, [1, 0], 'one fit for the write, not one per settle');
  // Once nothing waits to be parsed, a scroll (the user's) fits the bar at once.
  writing = false;
  vp._sync();
  assert.deepEqual(fits, [1, 0, 0]);
  settle();
  assert.deepEqual(fits, [1, 0, 0], 'nothing owed');
});

test('a terminal handed on fits for its new holder, through one wrapper', () => {
  const { vp, fits } = viewport();
  const first = fitScrollbarPerWrite({ _core: { _viewport: vp } }, () => true);
  const wrapped = vp._sync;
  let writing = false;
  const second = fitScrollbarPerWrite({ _core: { _viewport: vp } }, () => writing);
  assert.equal(vp._sync, wrapped, 'not wrapped twice');
  vp._sync();
  assert.deepEqual(fits, [0], 'the new holder writes nothing: the fit goes through');
  writing = true;
  vp._sync();
  first();
  assert.deepEqual(fits, [0, 0], 'the one fit owed is done once');
  second();
  assert.deepEqual(fits, [0, 0]);
});

test('a terminal without the viewport this expects is left as it is', () => {
  const empty = {};
  for (const term of [{}, { _core: {} }, { _core: { _viewport: empty } }]) fitScrollbarPerWrite(term, () => true)();
  assert.deepEqual(empty, {}, 'no fit put in where there was none');
});
