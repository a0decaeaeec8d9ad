import assert from 'node:assert/strict';
import { test } from 'node:test';

import { modesOf } from '../../src/views/terminals/spawn-modes';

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
