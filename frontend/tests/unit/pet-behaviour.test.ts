import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  autoMemories,
  badgeText,
  chatIntent,
  composePrompt,
  countPomodoro,
  dailyBonus,
  dueTalk,
  edgePlace,
  idleLineKey,
  intimacyLevel,
  nextPack,
  PEEK_PX,
  pomodoroLeft,
  pomodorosToday,
  pomodoroTick,
  snapToEdge,
  startPomodoro,
  stroke,
  replyText,
  suggestedCommands,
  wanderStep,
  wornAccessories,
  type PromptInput,
} from '../../src/views/pet/behaviour';
import type { LoadedPetPack, PetMemory } from '../../src/views/pet/model';

const MIN = 60_000;

test('a pomodoro runs work, then a break, then loops or stops; odd lengths fall back', () => {
  const c = { pomodoroWorkMin: 25, pomodoroBreakMin: 5, pomodoroAutoLoop: true };
  const work = startPomodoro(0, c);
  assert.deepEqual(work, { phase: 'work', endsAt: 25 * MIN });
  assert.deepEqual(pomodoroTick(work, 25 * MIN - 1, c), { next: work, finished: null });
  // A late tick starts the break from now, not from the missed end.
  const brk = pomodoroTick(work, 30 * MIN, c);
  assert.deepEqual(brk, { next: { phase: 'break', endsAt: 35 * MIN }, finished: 'work' });
  assert.deepEqual(pomodoroTick(brk.next!, 35 * MIN, c), { next: { phase: 'work', endsAt: 60 * MIN }, finished: 'break' });
  assert.deepEqual(pomodoroTick(brk.next!, 35 * MIN, { ...c, pomodoroAutoLoop: false }), { next: null, finished: 'break' });
  for (const bad of [0, -3, Number.NaN, Number.POSITIVE_INFINITY]) assert.equal(startPomodoro(0, { ...c, pomodoroWorkMin: bad }).endsAt, 25 * MIN, String(bad));
  assert.equal(startPomodoro(0, { ...c, pomodoroWorkMin: 0.5 }).endsAt, 30_000);
  assert.deepEqual([0, 1, 999, 61_000, -5000].map((left) => pomodoroLeft({ phase: 'work', endsAt: 1_000_000 + left }, 1_000_000)), ['00:00', '00:01', '00:01', '01:01', '00:00']);
});

test("today's pomodoro count belongs to its day and starts again on the next", () => {
  const cases: [number, string, string, number][] = [
    // stored count, stored day, today, count after one more
    [0, '', '2026-12-15', 1],
    [3, '2026-12-15', '2026-12-15', 4],
    [7, '2026-12-14', '2026-12-15', 1],
    [Number.NaN, '2026-12-15', '2026-12-15', 1],
  ];
  for (const [count, day, today, after] of cases) {
    assert.deepEqual(countPomodoro({ pomodoroToday: count, pomodoroTodayDate: day }, today), { pomodoroToday: after, pomodoroTodayDate: today });
    assert.equal(pomodorosToday({ pomodoroToday: count, pomodoroTodayDate: day }, today), after - 1);
  }
});

test('closeness grows by a daily bonus once a day and by strokes a minute apart, within 0..100', () => {
  assert.deepEqual(dailyBonus({ intimacy: 10, lastDailyBonus: '2026-12-14' }, '2026-12-15'), { intimacy: 15, lastDailyBonus: '2026-12-15' });
  assert.equal(dailyBonus({ intimacy: 10, lastDailyBonus: '2026-12-15' }, '2026-12-15'), null);
  assert.equal(dailyBonus({ intimacy: 98, lastDailyBonus: '' }, '2026-12-15')!.intimacy, 100);
  assert.equal(dailyBonus({ intimacy: Number.NaN, lastDailyBonus: '' }, '2026-12-15')!.intimacy, 5);
  const at = new Date('2026-12-15T10:00:00Z');
  const cases: [string, number, number][] = [
    ['', 0, 1],
    ['not a time', 4, 5],
    ['2026-12-15T09:59:30.000Z', 4, 4],
    ['2026-12-15T09:59:00.000Z', 4, 5],
    ['2026-12-15T11:00:00.000Z', 4, 5], // a clock set back
    ['', 100, 100],
    ['', -7, 1],
  ];
  for (const [last, before, after] of cases) assert.deepEqual(stroke({ intimacy: before, lastInteractAt: last }, at), { intimacy: after, lastInteractAt: at.toISOString() }, last);
  assert.deepEqual([0, 19, 20, 49, 50, 79, 80, 100, Number.NaN].map(intimacyLevel), [0, 0, 1, 1, 2, 2, 3, 3, 0]);
});

test('a dropped pet stays on the work area and snaps to a near edge; hidden it leaves a strip showing', () => {
  const work = { x: 100, y: 0, width: 1000, height: 800 };
  const size = { width: 150, height: 200 };
  const cases: [number, number, boolean, { x: number; y: number; side: string | null }][] = [
    [500, 300, true, { x: 500, y: 300, side: null }],
    [120, 300, true, { x: 100, y: 300, side: 'left' }],
    [40, -50, true, { x: 100, y: 0, side: 'left' }],
    [930, 900, true, { x: 950, y: 600, side: 'right' }],
    [1200, 300, false, { x: 950, y: 300, side: null }],
    [120, 300, false, { x: 120, y: 300, side: null }],
  ];
  for (const [x, y, snap, want] of cases) assert.deepEqual(snapToEdge({ x, y }, size, work, snap), want, `${x},${y},${snap}`);
  assert.deepEqual(edgePlace('left', 300, size, work, true), { x: 100 - 150 + PEEK_PX, y: 300 });
  assert.deepEqual(edgePlace('right', 300, size, work, true), { x: 1100 - PEEK_PX, y: 300 });
  assert.deepEqual(edgePlace('right', 790, size, work, false), { x: 950, y: 600 });
});

test('wandering walks along the bottom and turns at either edge', () => {
  const work = { x: 0, y: 0, width: 400, height: 300 };
  const size = { width: 100, height: 100 };
  assert.deepEqual(wanderStep(100, 1, size, work), { x: 106, y: 200, dir: 1 });
  assert.deepEqual(wanderStep(298, 1, size, work), { x: 300, y: 200, dir: -1 });
  assert.deepEqual(wanderStep(3, -1, size, work), { x: 0, y: 200, dir: 1 });
  // Off the area (a screen removed) the walk comes back inside.
  assert.deepEqual(wanderStep(900, 1, size, work), { x: 300, y: 200, dir: -1 });
});

test('characters change round in list order; accessories show when they fit their slot and are unlocked', () => {
  const pack = (id: string) => ({ manifest: { id } }) as LoadedPetPack;
  const packs = [pack('a'), pack('b'), pack('c')];
  assert.equal(nextPack(packs, 'a'), 'b');
  assert.equal(nextPack(packs, 'c'), 'a');
  assert.equal(nextPack(packs, 'spirit'), 'a');
  assert.equal(nextPack([pack('a')], 'a'), null);
  const ids = (equipped: Record<string, string>, n: number) => wornAccessories(equipped, n).map((a) => a.id);
  assert.deepEqual(ids({ head: 'crown', face: 'glasses', hand: 'coffee' }, 10), ['glasses', 'coffee']);
  assert.deepEqual(ids({ head: 'crown' }, 80), ['crown']);
  assert.deepEqual(ids({ head: 'scarf', face: 'nothing-known' }, 100), []);
  assert.deepEqual([badgeText('auto', null), badgeText('auto', 2), badgeText('on', null), badgeText('off', 2)], [null, '#2', '#0', null]);
});

test('the pet talks unasked: a sit reminder every 45 minutes, idle talk after 20 quiet ones', () => {
  const both = { sitReminder: true, idleTalk: true };
  const clock = { sitSince: 0, quietSince: 0 };
  assert.equal(dueTalk(clock, 19 * MIN, both).talk, null);
  assert.deepEqual(dueTalk(clock, 20 * MIN, both), { talk: 'idle', clock: { sitSince: 0, quietSince: 20 * MIN } });
  assert.deepEqual(dueTalk({ sitSince: 0, quietSince: 40 * MIN }, 45 * MIN, both), { talk: 'sit', clock: { sitSince: 45 * MIN, quietSince: 45 * MIN } });
  assert.equal(dueTalk(clock, 45 * MIN, { sitReminder: false, idleTalk: false }).talk, null);
  assert.equal(dueTalk(clock, 45 * MIN, { sitReminder: false, idleTalk: true }).talk, 'idle');
  assert.deepEqual([3, 8, 12, 15, 20, 23].map((h) => idleLineKey(h, 0, 0)), ['pet.idle.late', 'pet.idle.morning', 'pet.idle.noon', 'pet.idle.afternoon', 'pet.idle.evening', 'pet.idle.late']);
  assert.equal(idleLineKey(9, 85, 0.3), 'pet.idle.level3');
  assert.equal(idleLineKey(9, 0, 1), 'pet.idle.eyes');
});

test("the chat box knows the pet's own commands; everything else is a question", () => {
  const cases: [string, unknown][] = [
    ['remember: I use vim', { kind: 'remember', content: 'I use vim' }],
    ['  /remember   tabs over spaces ', { kind: 'remember', content: 'tabs over spaces' }],
    ['记住：我喜欢乌龙茶', { kind: 'remember', content: '我喜欢乌龙茶' }],
    ['remember', { kind: 'chat', text: 'remember' }],
    ['rememberance of things', { kind: 'chat', text: 'rememberance of things' }],
    ['pomodoro', { kind: 'pomodoro', start: true }],
    ['Pomodoro stop', { kind: 'pomodoro', start: false }],
    ['番茄钟 开始', { kind: 'pomodoro', start: true }],
    ['番茄 停止', { kind: 'pomodoro', start: false }],
    ['pomodoro tips?', { kind: 'chat', text: 'pomodoro tips?' }],
  ];
  for (const [text, want] of cases) assert.deepEqual(chatIntent(text), want, text);
  assert.deepEqual(autoMemories("Hi! I like green tea. My name is Ana.\nwhat's up? I'm"), ['I like green tea', 'My name is Ana']);
  assert.deepEqual(autoMemories('我喜欢乌龙茶。今天好累！我叫小林'), ['我喜欢乌龙茶', '我叫小林']);
  assert.deepEqual(autoMemories('I like x. I like x. I am'), ['I like x']);
  assert.deepEqual(autoMemories('I like tea. i like tea!'), ['I like tea', 'i like tea']);
});

test('the prompt carries the persona, notes, memories, the end of the terminal and the last turns', () => {
  const memory = (content: string) => ({ id: content, content, source: 'auto', pinned: false, createdAt: '', updatedAt: '' }) as PetMemory;
  const base: PromptInput = {
    persona: '',
    packPersona: 'a sleepy cat',
    petName: 'Mochi',
    notes: '',
    memories: [],
    context: null,
    contextChars: 1500,
    history: [],
    historyTurns: 6,
    question: ' why did it fail? ',
  };
  const plain = composePrompt(base);
  assert.match(plain, /^You are Mochi, .*Persona: a sleepy cat/);
  assert.ok(plain.endsWith('User: why did it fail?'));
  assert.doesNotMatch(plain, /terminal \(for context|remember about|conversation so far|Notes/);
  assert.match(composePrompt({ ...base, persona: 'a strict teacher' }), /Persona: a strict teacher/);

  const full = composePrompt({
    ...base,
    notes: 'works nights',
    memories: [memory('likes tea'), memory('uses vim')],
    context: `${'x'.repeat(5000)}error: boom\n\n`,
    contextChars: 11,
    history: Array.from({ length: 10 }, (_, i) => ({ role: i % 2 ? 'pet' : 'user', text: `t${i}` }) as const),
    historyTurns: 2,
  });
  assert.match(full, /Notes from the user:\nworks nights/);
  assert.match(full, /- likes tea\n- uses vim/);
  assert.match(full, /<<<\nerror: boom\n>>>/);
  assert.match(full, /conversation so far:\nUser: t6\nMochi: t7\nUser: t8\nMochi: t9\n\nUser: why/);
  assert.doesNotMatch(composePrompt({ ...base, history: [{ role: 'user', text: 'old' }], historyTurns: 0 }), /old/);
  assert.doesNotMatch(composePrompt({ ...base, context: '   \n' }), /<<</);
});

test('suggested commands are the shell blocks of a reply, prompts stripped, at most three', () => {
  const reply = 'Try:\n```bash\n$ npm ci\nnpm test\n```\nor\n```ts\nconst x = 1;\n```\n```\ngit status\n```\n```sh\n\n```';
  assert.deepEqual(suggestedCommands(reply), ['npm ci\nnpm test', 'git status']);
  assert.deepEqual(suggestedCommands('no code here'), []);
  assert.equal(replyText(reply), 'Try:\n\nor\n```ts\nconst x = 1;\n```');
  assert.equal(suggestedCommands(Array.from({ length: 5 }, (_, i) => `\`\`\`sh\necho ${i}\n\`\`\``).join('\n')).length, 3);
});
