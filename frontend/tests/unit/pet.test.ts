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

test('the window takes the pack size times the scale, and its saved place only while on the work area', () => {
  assert.deepEqual(windowSize(null, 1), { width: 150, height: 190 });
  assert.deepEqual(windowSize(pack('p', { size: { w: 100, h: 50 } }, {}), 1.5), { width: 150, height: 75 });
  assert.deepEqual(windowSize(null, Number.NaN), { width: 150, height: 190 });
  const work = { x: 0, y: 0, width: 1920, height: 1040 };
  const size = { width: 150, height: 190 };
  assert.deepEqual(windowPlace(100, 200, size, work), { x: 100, y: 200 });
  assert.deepEqual(windowPlace(-1, -1, size, work), { x: 1746, y: 826 });
  assert.deepEqual(windowPlace(1900, 200, size, work), { x: 1746, y: 826 }, 'a place off the screen falls back');
  assert.equal(windowPlace(-1, -1, size, null), null);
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
