// The status-line script's pure functions and its quota lookup against loopback stubs.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');

const sl = require(process.env.STATUSLINE_SCRIPT || path.join(__dirname, '../../src/statusline/cc_quota_statusline.js'));

const ESC = '\x1b[';

const tempDirs = [];
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'statusline-test-'));
  tempDirs.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});


// A JSON server on 127.0.0.1 answering every request with reply(req) = {status, body}.
async function stubServer(reply) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, headers: req.headers });
    const { status, body } = reply(req);
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(typeof body === 'string' ? body : JSON.stringify(body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: 'http://127.0.0.1:' + server.address().port, requests, close: () => new Promise((r) => server.close(r)) };
}

test('version line is the one deployment reads', () => {
  const text = fs.readFileSync(require.resolve(process.env.STATUSLINE_SCRIPT || '../../src/statusline/cc_quota_statusline.js'), 'utf8');
  assert.match(text, /^const STATUSLINE_VERSION = "2\.5\.0";$/m);
  assert.equal(sl.STATUSLINE_VERSION, '2.5.0');
});

test('visual width', () => {
  const cases = [
    ['abc', 1, 3],
    ['中文', 1, 4],
    ['한', 1, 2],
    ['🧠 x', 1, 4],
    ['⚡', 1, 2],
    ['⚠\uFE0F', 1, 2],
    ['e\u0301', 1, 1],
    ['a\u200Db', 1, 2],
    ['·', 1, 1],
    ['·', 2, 2],
    ['▓░', 1, 2],
    ['▓░', 2, 4],
    ['→', 2, 2],
    [ESC + '31mred' + ESC + '0m', 1, 3],
    ['a\nb\tc', 1, 3],
  ];
  for (const [text, amb, width] of cases) assert.equal(sl.visualWidth(text, amb), width, JSON.stringify([text, amb]));
});

test('cutting to a width keeps whole code points and marks the cut', () => {
  const cases = [
    ['project-name', 8, false, 'project…'],
    ['project-name', 8, true, '…ct-name'],
    ['short', 8, false, 'short'],
    ['中文字符串', 6, false, '中文…'],
    ['中文字符串', 6, true, '…符串'],
    ['ab🧠cd', 4, false, 'ab…'],
    ['abc', 0, false, ''],
  ];
  for (const [text, width, keepEnd, want] of cases) {
    const got = sl.truncateToWidth(text, width, keepEnd);
    assert.equal(got, want, JSON.stringify([text, width, keepEnd]));
    assert.ok(sl.visualWidth(got) <= width);
  }
});

test('number, percentage and countdown formats', () => {
  const nums = [
    [undefined, 'N/A'], [null, 'N/A'], [0, '0'], [999.4, '999'], [1000, '1K'], [1500, '1.5K'],
    [150000, '150K'], [2000000, '2M'], [2500000, '2.5M'], [200000, '200K'],
  ];
  for (const [value, want] of nums) assert.equal(sl.fmtNum(value), want, String(value));
  assert.equal(sl.pctCell(5), ' 5%');
  assert.equal(sl.pctCell(42.6), '43%');
  assert.equal(sl.pctCell(100), '100%');
  assert.equal(sl.fmtMoney(12, 'USD'), '$12');
  assert.equal(sl.fmtMoney(3.5, 'CNY'), '¥3.50');

  const now = Date.UTC(2026, 0, 1, 0, 0, 0);
  const times = [
    [now - 1000, 'now'],
    [now + 5 * 60000 + 30000, '5m'],
    [now + 65 * 60000, '1h05m'],
    [now + (26 * 60 + 10) * 60000, '1d2h'],
    [(now + 90 * 60000) / 1000, '1h30m'], // seconds
    [new Date(now + 3 * 60000).toISOString(), '3m'],
    ['garbage', null],
  ];
  for (const [target, want] of times) assert.equal(sl.formatTimeUntil(target, now), want, String(target));
});

test('colour thresholds', () => {
  const alarm = ESC + '1m' + ESC + '91m';
  const used = [[95, alarm], [94.9, ESC + '31m'], [80, ESC + '31m'], [60, ESC + '33m'], [30, ESC + '93m'], [29, ESC + '32m']];
  for (const [pct, want] of used) assert.equal(sl.colorForUsed(pct), want, 'used ' + pct);
  const remain = [[4, alarm], [5, ESC + '31m'], [19, ESC + '31m'], [20, ESC + '33m'], [40, ESC + '93m'], [70, ESC + '32m']];
  for (const [pct, want] of remain) assert.equal(sl.colorForRemain(pct), want, 'remain ' + pct);
  const speed = [[7, alarm], [8, ESC + '31m'], [20, ESC + '33m'], [40, ESC + '93m'], [80, ESC + '32m']];
  for (const [tps, want] of speed) assert.equal(sl.colorForSpeed(tps), want, 'speed ' + tps);
});

test('vendor from the base URL host', () => {
  const cases = [
    ['https://api.anthropic.com', 'anthropic'],
    ['https://API.Anthropic.com/v1', 'anthropic'],
    ['https://open.bigmodel.cn/api/anthropic', 'zhipu'],
    ['https://api.z.ai/api/anthropic', 'zhipu'],
    ['https://api.kimi.com/coding/', 'kimicode'],
    ['https://api.moonshot.ai/anthropic', 'moonshot'],
    ['https://api.deepseek.com/anthropic', 'deepseek'],
    ['https://api.siliconflow.cn', 'siliconflow'],
    ['https://openrouter.ai/api', 'openrouter'],
    ['https://dashscope.aliyuncs.com/apps/anthropic', 'dashscope'],
    ['https://api.minimaxi.com/anthropic', 'minimax'],
    ['https://api.xiaomimimo.com/anthropic', 'xiaomi'],
    ['http://127.0.0.1:15721', 'unknown'],
    ['https://evil.com/api.anthropic.com', 'unknown'], // the path never counts
    ['https://notaliyuncs.com', 'unknown'], // suffixes match with their dot
    ['not a url', null],
    ['', null],
  ];
  for (const [url, want] of cases) assert.equal(sl.vendorFromBaseUrl(url), want, url);
  for (const [id, vendor] of Object.entries(sl.VENDORS)) assert.equal(vendor.id, id);
});

test('model names', () => {
  const cases = [
    ['claude-opus-4-6', 'opus-4.6'],
    ['claude-sonnet-4-5-20250929', 'sonnet-4-5.20250929'],
    ['claude-opus-4-6[1m]', 'opus-4.6[1m]'],
    ['claude-haiku', 'haiku'],
    ['glm-5.3-flash[1m]', 'glm-5.3-flash[1m]'],
  ];
  for (const [id, want] of cases) assert.equal(sl.shortenModelName(id), want, id);
});

test('normalisers', () => {
  assert.deepEqual(
    sl.normalizeAnthropic({
      five_hour: { utilization: 12, resets_at: '2026-01-01T05:00:00Z' },
      seven_day: { utilization: 40, resets_at: null },
      seven_day_opus: { utilization: 3 },
    }),
    { short: { pct: 12, resetAt: '2026-01-01T05:00:00Z' }, long: { pct: 40 }, extra: { pct: 3, label: 'Opus' } }
  );
  assert.equal(sl.normalizeAnthropic({ five_hour: null }), null);
  assert.equal(sl.normalizeAnthropic({ error: { type: 'x' } }), null);

  const zhipu = (level, pct) => ({
    code: 200,
    data: {
      level,
      limits: [
        { type: 'TOKENS_LIMIT', unit: 3, percentage: 7, nextResetTime: 1767243600000 },
        { type: 'TOKENS_LIMIT', unit: 6, percentage: pct },
        { type: 'TIME_LIMIT', unit: 5, percentage: 90 },
      ],
    },
  });
  assert.deepEqual(sl.normalizeZhipu(zhipu('pro', 25)), {
    short: { pct: 7, resetAt: 1767243600000 },
    long: { pct: 25, used: 500, limit: 2000, remain: 1500, preferRemain: true },
  });
  assert.equal(sl.normalizeZhipu(zhipu('LITE', 150)).long.remain, 0); // clamped
  assert.equal(sl.normalizeZhipu(zhipu('MAX', 10)).long.limit, 8000);
  assert.equal(sl.normalizeZhipu(zhipu('other', 10)).long.limit, 2000);
  assert.equal(sl.normalizeZhipu({ code: 401, data: {} }), null);

  const kimi = sl.normalizeKimiCode({
    usage: { limit: '100', remaining: '60', resetTime: '2026-01-08T00:00:00Z' },
    limits: [
      { window: { duration: 60, timeUnit: 'TIME_UNIT_MINUTE' }, detail: { limit: 9, used: 9 } },
      { window: { duration: 300, timeUnit: 'TIME_UNIT_MINUTE' }, detail: { limit: 20, used: 5 } },
    ],
  });
  assert.deepEqual(kimi.long, { used: 40, limit: 100, remain: 60, pct: 40, preferRemain: true, resetAt: '2026-01-08T00:00:00Z' });
  assert.deepEqual(kimi.short, { used: 5, limit: 20, remain: 15, pct: 25, preferRemain: true });
  assert.equal(sl.normalizeKimiCode({ usage: { limit: 0, used: 0 } }), null);
  assert.equal(sl.normalizeKimiCode({ limits: [{ window: { duration: 5, timeUnit: 'HOUR' }, detail: { limit: 10, remaining: 4 } }] }).short.used, 6);
});

test('window slots in absolute and percentage form', () => {
  const opts = sl.defaultRenderOptions();
  const now = Date.UTC(2026, 0, 1);
  const slot = { used: 40, limit: 100, remain: 60, pct: 40, preferRemain: true, resetAt: now + 2 * 3600000 };
  assert.equal(sl.stripAnsi(sl.renderWindowSlot('7d', slot, opts, now)), '7d 剩60/100 2h00m');
  assert.equal(sl.stripAnsi(sl.renderWindowSlot('7d', { ...slot, preferRemain: false }, opts, now)), '7d 40/100 2h00m');
  const pctOpts = { ...opts, absoluteQuota: false, countdown: false };
  assert.equal(sl.stripAnsi(sl.renderWindowSlot('7d', slot, pctOpts, now)), '7d 40%');
  assert.equal(sl.renderWindowSlot('5h', {}, opts, now), null);
});

test('display options', () => {
  const d = sl.readDisplayOptions({ ambiguousWidth: 2, showSpeed: false, showCacheHit: 'yes', maxWidth: -3, separator: '' });
  assert.equal(d.ambiguousWidth, 2);
  assert.equal(d.showSpeed, false);
  assert.equal(d.showDir, true);
  assert.equal(d.showCacheHit, false);
  assert.equal(d.maxWidth, 0);
  assert.equal(d.separator, '|');
  assert.deepEqual(sl.readDisplayOptions([1]), sl.readDisplayOptions({}));
});

function fullData() {
  return {
    input: {
      workspace: { project_dir: '/home/u/a-rather-long-project-name', current_dir: '/home/u/a-rather-long-project-name/src/deeply/nested', git_worktree: 'feature-branch-name' },
      prompt_cache: { hit_ratio: 0.8 },
    },
    modelId: 'claude-opus-4-6[1m]',
    vendor: 'anthropic',
    effort: 'high',
    speed: 55,
    quota: { quota: { short: { pct: 20, resetAt: Date.now() + 3600e3 }, long: { pct: 50, resetAt: Date.now() + 86400e3 * 2 } }, stale: false },
    contextUsed: 90000,
    contextSize: 200000,
  };
}

test('a wide terminal gets every segment in order', () => {
  const display = sl.readDisplayOptions({ showCacheHit: true });
  const line = sl.stripAnsi(sl.composeLine(fullData(), display, 300));
  const order = ['📂 ', '🤖 opus-4.6[1m]', '🎯 high', '⚡ 55t/s', '♻ 80%', '5h', '7d', '🧠 45%'];
  let at = -1;
  for (const part of order) {
    const found = line.indexOf(part);
    assert.ok(found > at, part + ' in ' + line);
    at = found;
  }
  assert.ok(line.includes(' | '));
  assert.ok(!line.includes('\n'));
});

test('degrading to 40 columns keeps the context segment; the last resort is a plain cut', () => {
  for (const amb of [1, 2]) {
    const display = sl.readDisplayOptions({ ambiguousWidth: amb, showCacheHit: true });
    const line = sl.composeLine(fullData(), display, 40);
    assert.ok(sl.visualWidth(line, amb) <= 38, line);
    assert.ok(sl.stripAnsi(line).includes('🧠 45%'), line);
  }
  // Even with every step applied the context segment stays; past that the line is cut.
  const opts = sl.defaultRenderOptions();
  for (const step of sl.DEGRADE_STEPS) step(opts);
  assert.equal(sl.DEGRADE_STEPS.length, 21);
  assert.ok(sl.buildSegments(fullData(), opts).some((s) => sl.stripAnsi(s).startsWith('🧠')));
  const tiny = sl.composeLine(fullData(), sl.readDisplayOptions({}), 12);
  assert.ok(!tiny.includes('\x1b'), tiny);
  assert.ok(tiny.endsWith('…'));
  assert.equal(sl.visualWidth(tiny), 10);
});

test('folder segment: same, inside and outside the project, with the worktree', () => {
  const opts = sl.defaultRenderOptions();
  const dir = (ws) => sl.stripAnsi(sl.renderDir({ workspace: ws }, opts));
  assert.equal(dir({ project_dir: '/p/app', current_dir: '/P/App/' }), '📂 app');
  assert.equal(dir({ project_dir: '/p/app', current_dir: '/p/app/src/lib' }), '📂 app/src/lib');
  assert.equal(dir({ project_dir: '/p/app', current_dir: '/tmp/elsewhere' }), '📂 ⚠elsewhere');
  assert.equal(dir({ project_dir: '/p/app', current_dir: '/p/app', git_worktree: 'wt' }), '📂 app:wt');
  assert.equal(sl.renderDir({}, opts), null);
});

test('context segment and its placeholder', () => {
  const opts = sl.defaultRenderOptions();
  assert.equal(sl.stripAnsi(sl.renderContext(180000, 200000, opts)), '🧠 90% ▓▓▓▓▓▓▓░ 180K/200K ⚠');
  assert.equal(sl.stripAnsi(sl.renderContext(0, 200000, opts)), '🧠 --');
  assert.equal(sl.stripAnsi(sl.renderContext(50000, 200000, { ...opts, barWidth: 0, contextNumbers: false, contextRemainder: true })), '🧠 25% · 剩150K');
});

test('cool-down doubles from 300 s up to 1800 s and a success clears it', () => {
  const dir = tempDir();
  const lock = path.join(dir, '.statusline-refresh.lock');
  const now = 1_000_000;
  assert.deepEqual(sl.cooldownKeys('anthropic'), { until: 'anthropic_cooldown_until', streak: 'anthropic_cooldown_streak' });
  assert.deepEqual([1, 2, 3, 4, 5, 20].map(() => sl.markRateLimited(lock, 'anthropic', now)), [300, 600, 1200, 1800, 1800, 1800]);
  const held = JSON.parse(fs.readFileSync(lock, 'utf8'));
  assert.equal(held.anthropic_cooldown_streak, 6);
  assert.ok(sl.inCooldown(held, 'anthropic', now + 1799));
  assert.ok(!sl.inCooldown(held, 'anthropic', now + 1800));
  assert.ok(!sl.inCooldown(held, 'zhipu', now));
  sl.clearRateLimit(lock, 'anthropic');
  assert.deepEqual(JSON.parse(fs.readFileSync(lock, 'utf8')), {});
});

test('refresh lock: one winner per 180 s, none during a cool-down, a broken file is empty', () => {
  const dir = tempDir();
  const lock = path.join(dir, '.statusline-refresh.lock');
  fs.writeFileSync(lock, '{broken');
  assert.equal(sl.tryAcquireRefreshLock(lock, 'zhipu', 5000), true);
  assert.equal(sl.tryAcquireRefreshLock(lock, 'zhipu', 5179), false);
  assert.equal(sl.tryAcquireRefreshLock(lock, 'deepseek', 5001), true);
  assert.equal(sl.tryAcquireRefreshLock(lock, 'zhipu', 5180), true);
  sl.markRateLimited(lock, 'kimicode', 5000);
  assert.equal(sl.tryAcquireRefreshLock(lock, 'kimicode', 5100), false);
  assert.deepEqual(fs.readdirSync(dir), ['.statusline-refresh.lock']); // no temporary file left
});

test('getJson: JSON answers, non-JSON bodies and refused connections never throw', async () => {
  const stub = await stubServer((req) => (req.url === '/json' ? { status: 200, body: { ok: 1 } } : { status: 500, body: 'oops' }));
  try {
    assert.deepEqual(await sl.getJson(stub.url + '/json', { 'X-Test': 'a' }, { proxy: null }), { status: 200, body: { ok: 1 } });
    assert.deepEqual(await sl.getJson(stub.url + '/text', {}, { proxy: null }), { status: 500, body: null });
    assert.equal(stub.requests[0].headers['x-test'], 'a');
    assert.equal(stub.requests[0].headers['content-type'], 'application/json');
  } finally {
    await stub.close();
  }
  assert.equal(await sl.getJson(stub.url + '/json', {}, { proxy: null }), null);
  assert.equal(await sl.getJson('::not a url::'), null);
});

// Points a vendor's quota endpoint at a stub for the duration of fn.
async function withEndpoint(vendor, stub, fn) {
  const saved = sl.VENDORS[vendor].quotaUrl;
  sl.VENDORS[vendor].quotaUrl = stub.url + '/quota';
  const proxyVars = ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy'];
  const savedEnv = proxyVars.map((k) => process.env[k]);
  for (const k of proxyVars) delete process.env[k];
  try {
    return await fn();
  } finally {
    sl.VENDORS[vendor].quotaUrl = saved;
    proxyVars.forEach((k, i) => savedEnv[i] !== undefined && (process.env[k] = savedEnv[i]));
  }
}

test('a cached entry of another key counts as no cache and is fetched again', async () => {
  const dir = tempDir();
  const files = sl.filePaths(dir);
  const stub = await stubServer(() => ({ status: 200, body: { balance_infos: [{ total_balance: '12.5', currency: 'USD' }] } }));
  const now = Math.floor(Date.now() / 1000);
  const env = { ANTHROPIC_AUTH_TOKEN: 'sk-new-key' };
  fs.writeFileSync(files.ownCache, JSON.stringify({ deepseek: { quota: { amount: 99, currency: 'CNY' }, _cachedAt: now, _keyFp: sl.keyFingerprint('sk-old-key') } }));
  try {
    const answer = await withEndpoint('deepseek', stub, () => sl.getQuota('deepseek', {}, files, env, now));
    assert.deepEqual(answer, { quota: { amount: 12.5, currency: 'USD' }, stale: false });
    assert.equal(stub.requests.length, 1);
    assert.equal(stub.requests[0].headers.authorization, 'Bearer sk-new-key');
    const stored = JSON.parse(fs.readFileSync(files.ownCache, 'utf8')).deepseek;
    assert.equal(stored._keyFp, sl.keyFingerprint('sk-new-key'));
    assert.ok(!fs.readFileSync(files.ownCache, 'utf8').includes('sk-new-key'));
    // Now fresh for this key: no second request.
    await withEndpoint('deepseek', stub, () => sl.getQuota('deepseek', {}, files, env, now + 10));
    assert.equal(stub.requests.length, 1);
  } finally {
    await stub.close();
  }
});

test('quota switches: off by context, OpenRouter only with its quota key, vendors without quota', async () => {
  const files = sl.filePaths(tempDir());
  const env = { ANTHROPIC_API_KEY: 'sk-x' };
  assert.equal(await sl.getQuota('deepseek', { quotaEnabled: false }, files, env), null);
  assert.equal(await sl.getQuota('openrouter', {}, files, env), null);
  assert.equal(await sl.getQuota('dashscope', {}, files, env), null);
  assert.equal(await sl.getQuota('anthropic', {}, files, env), null); // no OAuth login
});

test('Anthropic: a 429 starts the shared cool-down, a success clears it and fills the shared cache', async () => {
  const dir = tempDir();
  const files = sl.filePaths(dir);
  fs.writeFileSync(files.credentials, JSON.stringify({ claudeAiOauth: { accessToken: 'oauth-token' } }));
  fs.writeFileSync(path.join(dir, '.claude.json'), JSON.stringify({ oauthAccount: { emailAddress: 'a@example.com' } }));
  let limited = true;
  const stub = await stubServer(() =>
    limited ? { status: 429, body: { error: { type: 'rate_limit_error' } } } : { status: 200, body: { five_hour: { utilization: 10 }, seven_day: { utilization: 20 } } }
  );
  try {
    await withEndpoint('anthropic', stub, async () => {
      const env = {};
      const first = await sl.getQuota('anthropic', {}, files, env);
      assert.equal(first, null);
      const lock = JSON.parse(fs.readFileSync(files.lock, 'utf8'));
      assert.equal(lock.anthropic_cooldown_streak, 1);
      const now = Math.floor(Date.now() / 1000);
      assert.ok(lock.anthropic_cooldown_until >= now + 299 && lock.anthropic_cooldown_until <= now + 300);
      // During the cool-down nothing is requested; stale with nothing to show.
      assert.deepEqual(await sl.getQuota('anthropic', {}, files, env), { quota: null, stale: true });
      assert.equal(stub.requests.length, 1);
      assert.equal(stub.requests[0].headers['anthropic-beta'], 'oauth-2025-04-20');

      fs.writeFileSync(files.lock, JSON.stringify({ anthropic_cooldown_until: now - 1, anthropic_cooldown_streak: 3 }));
      limited = false;
      const second = await sl.getQuota('anthropic', {}, files, env);
      assert.deepEqual(second, { quota: { short: { pct: 10 }, long: { pct: 20 } }, stale: false });
      assert.deepEqual(JSON.parse(fs.readFileSync(files.lock, 'utf8')), {});
      const shared = JSON.parse(fs.readFileSync(files.appCache, 'utf8'));
      assert.equal(shared._account, 'a@example.com');
      assert.ok(Math.abs(shared._cached_at - now) <= 5);
    });
  } finally {
    await stub.close();
  }
});

test('Anthropic: the shared cache of another account is ignored', async () => {
  const dir = tempDir();
  const files = sl.filePaths(dir);
  const now = Math.floor(Date.now() / 1000);
  fs.writeFileSync(files.credentials, JSON.stringify({ claudeAiOauth: { accessToken: 't' } }));
  fs.writeFileSync(path.join(dir, '.claude.json'), JSON.stringify({ email: 'me@example.com' }));
  fs.writeFileSync(files.appCache, JSON.stringify({ five_hour: { utilization: 1 }, _cached_at: now, _account: 'me@example.com' }));
  assert.deepEqual(await sl.getQuota('anthropic', {}, files, {}, now), { quota: { short: { pct: 1 } }, stale: false });
  // Another account's cache, in a cool-down so nothing is fetched: nothing of it is shown.
  fs.writeFileSync(files.appCache, JSON.stringify({ five_hour: { utilization: 1 }, _cached_at: now, _account: 'other@example.com' }));
  fs.writeFileSync(files.lock, JSON.stringify({ anthropic_cooldown_until: now + 100 }));
  assert.deepEqual(await sl.getQuota('anthropic', {}, files, {}, now), { quota: null, stale: true });
});
