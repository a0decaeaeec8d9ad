import assert from 'node:assert/strict';
import { test } from 'node:test';

import { accountMark, barWidth, isLow, lowThreshold, resetText, shownAccounts, usedPercent, type QuotaAccountView, type QuotaMeter } from '../../src/views/quota/model';

const meter = (m: Partial<QuotaMeter>): QuotaMeter => ({ id: 'm', label: 'm', kind: 'window', entitlement: 'limited', countsTowardHealth: true, ...m });

test('a meter shows its used share, from the remaining share when that is all it has', () => {
  assert.equal(usedPercent(meter({ usedPercent: 42 })), 42);
  assert.equal(usedPercent(meter({ remainingPercent: 30 })), 70);
  assert.equal(usedPercent(meter({ entitlement: 'unlimited', usedPercent: 10 })), null);
  assert.equal(usedPercent(meter({ remaining: 5 })), null);
  assert.equal(barWidth(120), 100);
  assert.equal(barWidth(-3), 0);
});

test('the low mark follows the threshold the monitor uses, only on meters that count', () => {
  assert.equal(lowThreshold(undefined), 85);
  assert.equal(lowThreshold('30'), 50);
  assert.equal(lowThreshold('99.5'), 99);
  assert.equal(lowThreshold('abc'), 85);
  assert.ok(isLow(meter({ usedPercent: 90 }), 85));
  assert.ok(!isLow(meter({ usedPercent: 20 }), 85));
  assert.ok(!isLow(meter({ usedPercent: 90, countsTowardHealth: false }), 85));
});

test('only accounts of switched-on tools are shown; credential failures ask for a login', () => {
  const account = (toolId: string, errorKind: QuotaAccountView['errorKind'] = null): QuotaAccountView => ({
    accountKey: `${toolId}:a`, toolId, email: 'a', plan: null, profileId: null, meters: [], lastSuccessAt: null, errorKind,
    statusCode: 0, lastError: errorKind ? 'boom' : null, lastProbeAt: null, nextProbeAt: null, consecutiveErrors: 0,
    refreshExpiresAt: null, linkedProfileIds: [], quotaEnrolled: true, quotaEnrollable: false,
  });
  const caps = [
    { toolId: 'codex', displayName: 'Codex', enabled: false, canProbeInactive: false },
    { toolId: 'opencode', displayName: 'opencode', enabled: true, canProbeInactive: false },
  ];
  assert.deepEqual(shownAccounts([account('codex'), account('opencode')], caps).map((a) => a.toolId), ['opencode']);
  assert.equal(accountMark(account('opencode', 'credential')), 'needsLogin');
  assert.equal(accountMark(account('opencode', 'network')), 'error');
  assert.equal(accountMark(account('opencode')), null);
});

test('reset times read as a time today or a date and time', () => {
  const now = new Date(2030, 0, 1, 8, 0);
  assert.equal(resetText(new Date(2030, 0, 1, 13, 5).toISOString(), now), '13:05');
  assert.equal(resetText(new Date(2030, 0, 2, 9, 0).toISOString(), now), '01-02 09:00');
  assert.equal(resetText('soon', now), 'soon');
  assert.equal(resetText(undefined, now), null);
});
