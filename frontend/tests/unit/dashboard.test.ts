import assert from 'node:assert/strict';
import { test } from 'node:test';

import { dayScale, dayStamp, heatmapWeeks, shownDays } from '../../src/views/dashboard/model';
import { costText, dailySeries, defaultPeriod, periodError, tokenText } from '../../src/views/dashboard/usage-model';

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

test('the chart of days spans the days it draws: one day of data is that day, not the thousand days uPlot proposes', () => {
  const day = 86400;
  const thousandDays = 86400 / 1e-3;
  const cases: { days: string[]; proposed: (first: number, last: number) => [number, number]; shown: [string, string] }[] = [
    // uPlot's own proposal around a lone day of seconds.
    { days: ['2026-12-28'], proposed: (first) => [first, first + thousandDays], shown: ['2026-12-28', '2026-12-28'] },
    { days: ['2026-12-20', '2026-12-28'], proposed: (first, last) => [first, last], shown: ['2026-12-20', '2026-12-28'] },
    { days: ['2026-06-30', '2026-12-28'], proposed: (first, last) => [first, last], shown: ['2026-06-30', '2026-12-28'] },
    // A zoom into the days.
    { days: ['2026-06-30', '2026-12-28'], proposed: () => [dayStamp('2026-09-01'), dayStamp('2026-09-30')], shown: ['2026-09-01', '2026-09-30'] },
  ];
  for (const { days, proposed, shown } of cases) {
    const first = dayStamp(days[0]);
    const last = dayStamp(days[days.length - 1]);
    const [from, to] = dayScale(...proposed(first, last), first, last);
    assert.deepEqual(shownDays(from, to), shown, days.join(' '));
    assert.ok(from < dayStamp(shown[0]) && to > dayStamp(shown[1]) && to - from < dayStamp(shown[1]) - dayStamp(shown[0]) + 2 * day, days.join(' '));
  }
});

test('token statistics: exact counts, cents, days oldest first with input and output summed', () => {
  assert.equal(tokenText(1234567), '1,234,567');
  assert.equal(tokenText(999), '999');
  assert.equal(costText(0.005), '$0.01');
  assert.equal(costText(12), '$12.00');
  const day = (date: string, input: number, output: number, cost: number) => ({ date, input_tokens: input, output_tokens: output, cache_creation_tokens: 7, cache_read_tokens: 9, cost_usd: cost });
  const s = dailySeries([day('2026-11-21', 10, 5, 0.123), day('2026-11-20', 1, 2, 1)]);
  assert.deepEqual(s.tokens, [{ date: '2026-11-20', count: 3 }, { date: '2026-11-21', count: 15 }]);
  assert.deepEqual(s.cost.map((d) => d.count), [1, 0.123]);
});

test('the report period: the last 30 days by default, checked as the core compares it', () => {
  assert.deepEqual(defaultPeriod(new Date(2026, 2, 10)), { start: '2026-02-09', end: '2026-03-10' });
  assert.equal(periodError('2026-11-01', '2026-11-30'), null);
  assert.equal(periodError('2026-11-01', '2026-11-01'), null);
  assert.equal(periodError('2026-11-30', '2026-11-01'), 'order');
  assert.equal(periodError('2026-11-1', '2026-11-30'), 'format');
  assert.equal(periodError('', '2026-11-30'), 'format');
});
