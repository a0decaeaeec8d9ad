import assert from 'node:assert/strict';
import { test } from 'node:test';

import { figureMoves, FLOAT_PERIOD_MS, FLOAT_RATE, floatLift, petLine, pictureFor, spriteFrame, windowPlace, windowSize, wornPack, type Liveliness, type LoadedPetPack, type PetManifest } from '../../src/views/pet/model';

function pack(id: string, manifest: Partial<PetManifest>, assets: Record<string, string>): LoadedPetPack {
  return { manifest: { schema: 1, id, name: id, kind: 'image', desc: '', size: { w: 150, h: 190 }, persona: '', author: '', version: '', ...manifest }, assets };
}

test('the worn pack is the configured one when installed, else the first', () => {
  const a = pack('a', {}, {});
  const b = pack('b', {}, {});
  assert.equal(wornPack([a, b], 'b'), b);
  assert.equal(wornPack([a, b], 'spirit'), a);
  assert.equal(wornPack([], 'spirit'), null);
});

test('a state draws its own picture, else the base, the thumbnail or any picture', () => {
  const p = pack('p', { base: 'base.png', thumbnail: 'thumb.png', states: { happy: { image: 'happy.png' }, sad: { image: 'gone.png' } } }, {
    'base.png': 'data:base',
    'happy.png': 'data:happy',
    'thumb.png': 'data:thumb',
  });
  assert.deepEqual(pictureFor(p, 'happy'), { kind: 'image', url: 'data:happy' });
  assert.deepEqual(pictureFor(p, 'sad'), { kind: 'image', url: 'data:base' });
  assert.deepEqual(pictureFor(pack('q', { base: 'gone.png' }, { 'x.gif': 'data:x' }), 'idle'), { kind: 'image', url: 'data:x' });
  assert.deepEqual(pictureFor(pack('e', {}, {}), 'idle'), { kind: 'none' });
  assert.deepEqual(pictureFor(null, 'idle'), { kind: 'none' });
});

test('a sprite state takes its row, else the idle row; frames advance at the pack rate and wrap', () => {
  const sprite = { sheet: 's.png', frameW: 32, frameH: 48, fps: 10, states: { idle: { row: 0, frames: 4, col: 0 }, walk: { row: 2, frames: 6, col: 1 } } };
  const p = pack('s', { kind: 'sprite', sprite }, { 's.png': 'data:s' });
  assert.deepEqual(pictureFor(p, 'walk'), { kind: 'sprite', url: 'data:s', frameW: 32, frameH: 48, row: 2, col: 1, frames: 6, fps: 10 });
  assert.equal((pictureFor(p, 'unknown') as { row: number }).row, 0);
  assert.deepEqual([0, 99, 100, 399, 400, 1250].map((ms) => spriteFrame(4, 10, ms)), [0, 0, 1, 3, 0, 0]);
  assert.equal(spriteFrame(0, 10, 500), 0);
});

test('the floating figure rests at the ends of its period, is highest halfway and moves only from frame to frame', () => {
  const frame = 1000 / FLOAT_RATE;
  const cases: [number, number][] = [
    [0, 0],
    [frame - 1, 0],
    [FLOAT_PERIOD_MS / 2, 0.06],
    [FLOAT_PERIOD_MS, 0],
    [FLOAT_PERIOD_MS + FLOAT_PERIOD_MS / 2, 0.06],
  ];
  for (const [ms, lift] of cases) assert.ok(Math.abs(floatLift(ms) - lift) < 1e-9, `${ms} ms: ${floatLift(ms)}`);
  assert.equal(floatLift(FLOAT_PERIOD_MS / 4), floatLift(FLOAT_PERIOD_MS / 4 + frame / 2));
  assert.ok(Math.abs(floatLift(FLOAT_PERIOD_MS / 4) - floatLift((3 * FLOAT_PERIOD_MS) / 4)) < 1e-9, 'up and down alike');
});

test('the window takes the pack size times the scale', () => {
  assert.deepEqual(windowSize(null, 1), { width: 150, height: 190 });
  assert.deepEqual(windowSize(pack('p', { size: { w: 100, h: 50 } }, {}), 1.5), { width: 150, height: 75 });
  assert.deepEqual(windowSize(null, Number.NaN), { width: 150, height: 190 });
});

test('the window stands on the work area and never over the main window, or nowhere', () => {
  const work = { x: 0, y: 0, width: 1920, height: 1040 };
  const size = { width: 150, height: 190 };
  const cases: { what: string; pos: [number, number]; main: { x: number; y: number; width: number; height: number } | null; place: { x: number; y: number } | null }[] = [
    { what: 'the saved place, clear of the main window', pos: [100, 200], main: { x: 400, y: 100, width: 1200, height: 800 }, place: { x: 100, y: 200 } },
    { what: 'no saved place: the bottom right corner', pos: [-1, -1], main: null, place: { x: 1746, y: 826 } },
    { what: 'a place off the screen falls back', pos: [1900, 200], main: null, place: { x: 1746, y: 826 } },
    { what: 'a saved place over the main window moves to a clear corner', pos: [500, 300], main: { x: 300, y: 100, width: 1400, height: 880 }, place: { x: 1746, y: 826 } },
    { what: 'the main window on the right half: the left corners', pos: [-1, -1], main: { x: 960, y: 0, width: 960, height: 1040 }, place: { x: 24, y: 826 } },
    { what: 'a main window over the whole work area leaves no place', pos: [-1, -1], main: { x: 0, y: 0, width: 1920, height: 1040 }, place: null },
    { what: 'a main window covering every corner leaves no place', pos: [-1, -1], main: { x: 20, y: 20, width: 1880, height: 1000 }, place: null },
  ];
  for (const c of cases) assert.deepEqual(windowPlace(c.pos[0], c.pos[1], size, work, c.main), c.place, c.what);
  assert.equal(windowPlace(-1, -1, size, null, null), null, 'no screen known: no place');
});

test('the pet speaks of a session event only where its options let it', () => {
  const event = (name: string) => ({ event: name, session_title: 'Fix the parser', elapsed: '12m 3s' });
  const on = { errorAlert: true, longTaskAlert: true };
  const off = { errorAlert: false, longTaskAlert: false };
  assert.deepEqual(petLine(event('answer_done'), off), { key: 'pet.say.done', vars: { title: 'Fix the parser', elapsed: '12m 3s' }, state: 'happy' });
  assert.equal(petLine(event('session_error'), on)?.state, 'sad');
  assert.equal(petLine(event('session_error'), off), null);
  assert.equal(petLine(event('long_running'), on)?.key, 'pet.say.long');
  assert.equal(petLine(event('long_running'), off), null);
  assert.equal(petLine(event('idle_waiting_input'), off)?.key, 'pet.say.waiting');
  assert.equal(petLine(event('quota_low'), on), null);
});

test('the figure moves only while something happens to it, and never out of sight or tucked away', () => {
  const still: Liveliness = { visible: true, tucked: false, speaking: false, walking: false, thinking: false, pointed: false };
  const cases: [Partial<Liveliness>, boolean][] = [
    [{}, false],
    [{ speaking: true }, true],
    [{ walking: true }, true],
    [{ thinking: true }, true],
    [{ pointed: true }, true],
    [{ speaking: true, visible: false }, false],
    [{ walking: true, pointed: true, visible: false }, false],
    [{ speaking: true, tucked: true }, false],
    [{ pointed: true, tucked: true }, false],
  ];
  for (const [change, moves] of cases) assert.equal(figureMoves({ ...still, ...change }), moves, JSON.stringify(change));
});
