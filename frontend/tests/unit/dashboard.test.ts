import assert from 'node:assert/strict';
import { test } from 'node:test';

import { heatmapWeeks } from '../../src/views/dashboard/model';

test('the heat map runs Monday to Sunday up to today, each day levelled against the busiest', () => {
  // Wednesday 2026-11-25.
  const weeks = heatmapWeeks(
    [
      { date: '2026-11-25', count: 8 },
      { date: '2026-11-24', count: 2 },
      { date: '2026-11-16', count: 1 },
    ],
    new Date(2026, 10, 25),
    2,
  );
  assert.equal(weeks.length, 2);
  assert.equal(weeks[0][0].date, '2026-11-16', 'the first column starts on a Monday');
  assert.equal(weeks[0].length, 7);
  assert.deepEqual(weeks[1].map((c) => c.date), ['2026-11-23', '2026-11-24', '2026-11-25'], 'nothing after today');
  assert.deepEqual(weeks[1].map((c) => c.level), [0, 1, 4]);
  assert.equal(weeks[0][0].level, 1);
  assert.ok(heatmapWeeks([], new Date(2026, 10, 25), 1).every((col) => col.every((c) => c.level === 0)));
});
