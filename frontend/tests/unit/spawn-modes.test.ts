import assert from 'node:assert/strict';
import { test } from 'node:test';

import { modesOf, resumeChoices } from '../../src/views/terminals/spawn-modes';

test('the dialog offers only the modes the tool spawns in', () => {
  const cases: { spawnModes: string[]; resumable: boolean; want: string[] }[] = [
    { spawnModes: ['new', 'resume', 'with_prompt'], resumable: true, want: ['new', 'continue', 'resume', 'with_prompt'] },
    // Codex and the other resume-only tools drop a first prompt, so it is not offered.
    { spawnModes: ['new', 'resume'], resumable: true, want: ['new', 'continue', 'resume'] },
    { spawnModes: ['new', 'resume'], resumable: false, want: ['new'] },
    { spawnModes: ['new'], resumable: true, want: ['new'] },
  ];
  for (const c of cases) assert.deepEqual(modesOf(c), c.want, JSON.stringify(c));
});

test('the resume choices are the folder\'s sessions, by title where the tool has one, with a readable time', () => {
  const at = new Date(2026, 0, 2, 3, 4, 5);
  const seconds = String(Math.floor(at.getTime() / 1000));
  const list = [
    // Claude Code's quick listing: every folder, encoded, no title, seconds since 1970.
    { id: 'c1', project_path: '-home-me-my-proj', title: null, updated_at: seconds },
    { id: 'c2', project_path: '-home-me-other', title: null, updated_at: seconds },
    // The other tools: the folder itself, a title, a local time.
    { id: 'x1', project_path: '/home/me/my.proj', title: 'Fix the build', updated_at: '2026-01-02 03:04:05' },
    { id: 'x2', project_path: '/home/me/my-proj', title: '', updated_at: '2026-01-02T03:04:05+01:00' },
  ];
  assert.deepEqual(resumeChoices(list, '/home/me/my.proj'), [
    { id: 'c1', label: 'c1 · 2026-01-02 03:04' },
    { id: 'x1', label: 'Fix the build · 2026-01-02 03:04' },
  ]);
  assert.deepEqual(resumeChoices(list, '/home/me/my-proj'), [
    { id: 'c1', label: 'c1 · 2026-01-02 03:04' },
    { id: 'x2', label: 'x2 · 2026-01-02 03:04' },
  ]);
});
