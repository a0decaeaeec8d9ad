import assert from 'node:assert/strict';
import { test } from 'node:test';

import { trayProjects, traySessions } from '../../src/app/tray-items';

test('the tray lists the five newest sessions out of the trash, and the first eight projects by folder name', () => {
  const session = (id: string, updated_at: string, deleted_at: string | null = null, title: string | null = `title ${id}`) => ({ id, title, updated_at, deleted_at });
  const sessions = [
    session('a', '2026-01-01 10:00:00'),
    session('b', '2026-01-03 10:00:00'),
    session('gone', '2026-01-09 10:00:00', '2026-01-09 11:00:00'),
    session('c', '2026-01-02 10:00:00', null, null),
    session('d', '2026-01-05 09:00:00'),
    session('e', '2026-01-05 10:00:00'),
    session('f', '2025-12-31 23:59:59'),
  ];
  assert.deepEqual(traySessions(sessions), [
    { id: 'e', title: 'title e' },
    { id: 'd', title: 'title d' },
    { id: 'b', title: 'title b' },
    { id: 'c', title: '' },
    { id: 'a', title: 'title a' },
  ]);
  assert.deepEqual(traySessions([]), []);

  const cases: { path: string; name: string }[] = [
    { path: '/home/u/work/app', name: 'app' },
    { path: '/home/u/work/app/', name: 'app' },
    { path: 'D:\\code\\tool', name: 'tool' },
    { path: '/', name: '/' },
  ];
  assert.deepEqual(trayProjects(cases.map((c) => ({ path: c.path }))), cases);
  const many = Array.from({ length: 10 }, (_, i) => ({ path: `/p/${i}` }));
  assert.deepEqual(trayProjects(many).map((p) => p.name), ['0', '1', '2', '3', '4', '5', '6', '7']);
});
