import assert from 'node:assert/strict';
import { test } from 'node:test';

import { distinctTitles, exitLabel, restoreOrder, TabState, type Tab } from '../../src/views/terminals/tabs';

function tab(key: string, pid = Number(key.slice(1))): Tab {
  return { key, title: key, pid, sessionId: `s-${key}`, origin: null, exitCode: null };
}

function keys(s: TabState): string[] {
  return s.all().map((t) => t.key);
}

test('a new tab becomes active unless asked otherwise; the first is always active', () => {
  const s = new TabState();
  s.add(tab('t1'), false);
  assert.equal(s.activeTab()?.key, 't1');
  s.add(tab('t2'));
  assert.equal(s.activeTab()?.key, 't2');
  s.add(tab('t3'), false);
  assert.equal(s.activeTab()?.key, 't2');
  assert.throws(() => s.add(tab('t3')), /已存在/);
});

test('next and previous wrap around at both ends', () => {
  const s = new TabState();
  for (const k of ['t1', 't2', 't3']) s.add(tab(k));
  const seen: string[] = [];
  for (let i = 0; i < 4; i++) {
    s.cycle(1);
    seen.push(s.activeTab()!.key);
  }
  assert.deepEqual(seen, ['t1', 't2', 't3', 't1']);
  s.cycle(-1);
  assert.equal(s.activeTab()?.key, 't3');
});

test('closing the active tab activates its right neighbour, else its left one', () => {
  const s = new TabState();
  for (const k of ['t1', 't2', 't3']) s.add(tab(k));
  s.activate('t2');
  s.remove('t2');
  assert.deepEqual(keys(s), ['t1', 't3']);
  assert.equal(s.activeTab()?.key, 't3');
  s.remove('t3');
  assert.equal(s.activeTab()?.key, 't1');
  s.remove('t1');
  assert.equal(s.activeTab(), null);
  assert.equal(s.remove('t1'), null);
});

test('closing an inactive tab keeps the active one', () => {
  const s = new TabState();
  for (const k of ['t1', 't2', 't3']) s.add(tab(k));
  s.remove('t1');
  assert.equal(s.activeTab()?.key, 't3');
});

test('an exit is recorded once; a restart gives the tab a new pid and clears it', () => {
  const s = new TabState();
  let changes = 0;
  s.onChange(() => changes++);
  s.add(tab('t1', 5));
  s.markExited('t1', 2);
  s.markExited('t1', 9);
  assert.equal(s.get('t1')?.exitCode, 2);
  assert.equal(s.byPid(5), null, 'an ended tab no longer owns its pid');
  s.restarted('t1', 6);
  assert.equal(s.byPid(6)?.key, 't1');
  assert.equal(s.get('t1')?.exitCode, null);
  assert.equal(changes, 3);
});

test('tabs are found by the session id given at spawn', () => {
  const s = new TabState();
  s.add(tab('t1'));
  s.add(tab('t2'));
  assert.equal(s.bySession('s-t2')?.key, 't2');
  assert.equal(s.bySession('nope'), null);
});

test('exit labels show the signed code the process ended with', () => {
  assert.equal(exitLabel(0), '已退出（0）');
  assert.equal(exitLabel(130), '已退出（130）');
  assert.equal(exitLabel(4294967295), '已退出（-1）');
});

test('titles several tabs share are told apart by their place', () => {
  assert.deepEqual(distinctTitles(['Claude Code · app', 'Shell', 'Claude Code · app', 'Shell', 'Claude Code · app']), [
    'Claude Code · app',
    'Shell',
    'Claude Code · app (2)',
    'Shell (2)',
    'Claude Code · app (3)',
  ]);
});

test('a reload restores the saved order; terminals it does not know follow in their own order', () => {
  const got = restoreOrder(['d', 'b', 'x', 'a', 'y'], (s) => s, ['a', 'b', 'c', 'd']);
  assert.deepEqual(got, ['a', 'b', 'd', 'x', 'y']);
});

test('a tab dragged to another place moves there; the active tab stays active', () => {
  const s = new TabState();
  for (const k of ['t1', 't2', 't3', 't4']) s.add(tab(k));
  s.activate('t2');
  s.move('t4', 0);
  assert.deepEqual(keys(s), ['t4', 't1', 't2', 't3']);
  s.move('t4', 99);
  assert.deepEqual(keys(s), ['t1', 't2', 't3', 't4']);
  assert.equal(s.activeTab()?.key, 't2');
});
