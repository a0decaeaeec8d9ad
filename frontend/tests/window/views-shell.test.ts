// Quotas, statistics, the shell's own parts and link cards in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import { claudePath, claudeTranscript, png } from './fixtures';
import { App, BUILD_DIR, said, sandboxedPublicAddress, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';
import { CLAUDE_ID, FORK_ID, usageSession } from './views-shared';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

test('quotas: a card\'s bar shows the vendor\'s share with the low mark, refresh updates it, switching the tool off removes its card', { skip: skip ?? false }, async () => {
  let percent = 90;
  const server = createServer((req, res) => {
    const ok = req.url === '/zen/go/v1/usage' && req.headers.authorization === 'Bearer go-key';
    res.writeHead(ok ? 200 : 404, { 'content-type': 'application/json' });
    res.end(ok ? JSON.stringify({ plan: 'go', usage: { rolling: { percent, resetsAt: new Date(Date.now() + 3600e3).toISOString() } } }) : '{}');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const stub = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  try {
    await withApp({ env: { OPENCODE_GO_API_KEY: 'go-key' } }, () => ({}), async (app) => {
      await app.script('return window.tarnlex.invoke("set_setting", { key: "quota.opencodeGoBaseUrl", value: arguments[0] }).then(() => true)', stub);
      await app.clickRole('tab', 'Quotas');
      // The scheduled pass's switch, then one pass at once: the account, never probed, is due.
      await waitFor('no pass while the schedule is off', () => app.script<boolean>('return document.querySelector(`[aria-label="Check due accounts now"]`)?.disabled === true'));
      await app.clickRole('switch', 'Check the quotas on a schedule');
      await waitFor('the schedule stored', async () => (await app.script<Record<string, string>>("return window.tarnlex.invoke('get_all_settings', {})"))['quota.monitorEnabled'] === 'true');
      await app.clickRole('button', 'Check due accounts now');
      await waitFor('one account probed', async () => (await app.script<string>('return document.querySelector(`[aria-label="Last check"]`)?.textContent ?? ""')) === 'Accounts probed: 1', 60000);
      const card = { role: 'group', name: 'OpenCode Go account zen/go' };
      const meter = `${said('quota_monitor.hours', { n: '5' })} of zen/go`;
      const bar = async () => Number(await app.script<string>('return document.querySelector(`[role=progressbar][aria-label="${arguments[0]}"]`)?.getAttribute(\'aria-valuenow\') ?? \'\'', meter));
      await waitFor('the bar at 90 %', async () => (await bar()) === 90, 60000);
      await app.byRole('img', 'Near the limit', card);
      await app.screenshot(shot('quota'));
      // Probed just now, the account is not due again: a second pass asks nobody.
      await app.clickRole('button', 'Check due accounts now');
      await waitFor('nothing due', async () => (await app.script<string>('return document.querySelector(`[aria-label="Last check"]`)?.textContent ?? ""')) === 'Accounts probed: 0', 60000);

      percent = 20;
      await app.clickRole('button', 'Refresh all quota accounts');
      await waitFor('the bar at 20 %', async () => (await bar()) === 20, 60000);
      assert.equal(await app.script<boolean>('return !!document.querySelector(".meter.low")'), false, 'no low mark at 20 %');

      await app.clickRole('checkbox', 'Monitor the quota of OpenCode Go');
      await waitFor('the card gone', async () => !(await app.script<boolean>('return !!document.querySelector(".quota-card")')));

      // Claude Code said its login hit the limit: the person marks that login's account spent,
      // with the reset the tool named. The schedule goes off first, so no probe leaves the machine.
      await app.clickRole('switch', 'Check the quotas on a schedule');
      await waitFor('the schedule off', async () => (await app.script<Record<string, string>>("return window.tarnlex.invoke('get_all_settings', {})"))['quota.monitorEnabled'] === 'false');
      mkdirSync(join(app.home, '.claude'), { recursive: true });
      writeFileSync(join(app.home, '.claude', '.credentials.json'), JSON.stringify({ claudeAiOauth: { accessToken: 'at-spent', refreshToken: 'rt-spent', expiresAt: Date.now() + 36e5, subscriptionType: 'pro' } }), { mode: 0o600 });
      writeFileSync(join(app.home, '.claude.json'), JSON.stringify({ oauthAccount: { emailAddress: 'spent@example.test' } }));
      await app.clickRole('button', 'Mark the current login of Claude Code as spent', { role: 'group', name: 'Current logins' });
      const markDialog = { role: 'dialog', name: 'Mark the current login of Claude Code as spent' };
      await app.typeRole('textbox', 'When the tool said it resets (optional)', '6pm', markDialog);
      await app.clickRole('button', 'Mark as spent', markDialog);
      await app.waitMessage('the mark confirmed', (m) => m === 'Claude Code: the current login is marked as spent; its quota is not checked on a schedule');
      const marked = await app.script<{ toolId: string; email: string | null; nextProbeAt: string | null }[]>("return window.tarnlex.invoke('list_quota_accounts', {})");
      assert.deepEqual(marked.filter((a) => a.toolId === 'claude-code').map((a) => [a.email, a.nextProbeAt !== null]), [['spent@example.test', true]]);
      await app.screenshot(shot('quota-marked'));
    });
  } finally {
    server.close();
  }
});

test('statistics: the totals and one day\'s tokens match the transcripts, the report previews its first row and saves', { skip: skip ?? false }, async () => {
  const files = (home: string) => {
    const project = join(home, 'stats-proj');
    mkdirSync(project, { recursive: true });
    return {
      [claudePath(project, CLAUDE_ID)]: usageSession(CLAUDE_ID, project, '2026-11-20', [{ input: 1000, output: 200 }, { input: 300, output: 40 }]),
      [claudePath(project, FORK_ID)]: usageSession(FORK_ID, project, '2026-11-21', [{ input: 500, output: 60 }]),
    };
  };
  await withApp({}, files, async (app) => {
    await app.clickRole('tab', 'Dashboard');
    const card = (label: string) => app.script<string>(`return document.querySelector('[role=group][aria-label="${label}"] .value')?.textContent ?? ''`);
    await waitFor('the input total', async () => (await card('Input tokens')) === '1,800', 60000);
    assert.equal(await card('Output tokens'), '300');
    assert.equal(await card('Sessions'), '2');
    const dayValue = await app.script<string>("return Array.from(document.querySelectorAll('table[aria-label=\"Tokens per day (input and output)\"] tr')).find(r => r.querySelector('th')?.textContent === '2026-11-20')?.querySelector('td')?.textContent ?? ''");
    assert.equal(dayValue, '1,540', 'input and output of the first day');

    await app.clearRole('textbox', 'From (YYYY-MM-DD)');
    await app.typeRole('textbox', 'From (YYYY-MM-DD)', '2026-11-01');
    await app.clearRole('textbox', 'To (YYYY-MM-DD)');
    await app.typeRole('textbox', 'To (YYYY-MM-DD)', '2026-11-30');
    await app.clickRole('button', 'Preview the report');
    const firstRow = await waitFor('the first row of the preview', async () =>
      app.script<string>("return document.querySelector('[role=region][aria-label=\"Report preview\"] table tbody tr')?.textContent ?? ''"), 60000);
    assert.match(firstRow, /活跃天数\s*2 天/);
    await app.script("document.querySelector('.token-stats').scrollIntoView(); return true");
    await app.screenshot(shot('statistics'));

    const saved = join(app.dir, 'report.md');
    await app.clickRole('button', 'Save the report…');
    await app.clearRole('textbox', 'File path');
    await app.typeRole('textbox', 'File path', saved);
    await app.clickRole('button', 'Save');
    await app.waitMessage('the saved message', (m) => m === `Report saved to ${saved}`);
    assert.match(readFileSync(saved, 'utf8'), /\| 活跃天数 \| 2 天 \|/);
  });
});

test('shell: the palette opens a view, the dashboard shows its cards, switching language changes the labels', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    // The first window fits the 1400 x 900 screen it opens on.
    const fits = await app.script<[number, number, number, number]>('return [window.outerWidth, window.outerHeight, screen.availWidth, screen.availHeight]');
    assert.ok(fits[0] <= fits[2] && fits[1] <= fits[3], `window ${fits[0]}x${fits[1]} on a ${fits[2]}x${fits[3]} screen`);
    // Ctrl+Shift+P as the page receives it (WebKitWebDriver's key actions do not reach the page).
    await app.script("document.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyP', key: 'P', ctrlKey: true, shiftKey: true, bubbles: true })); return true");
    await app.typeRole('combobox', 'Command palette', 'dashb');
    await app.clickRole('option', 'Open: Dashboard');
    await app.byRole('group', 'All sessions');
    await app.byRole('grid', 'Activity of the last half year');
    await app.screenshot(shot('dashboard'));

    // Claude Code's reply language follows a Chinese interface, and only a Chinese one.
    const claudeLanguage = () => (JSON.parse(readFileSync(join(app.home, '.claude', 'settings.json'), 'utf8')) as { language?: string }).language;
    assert.equal(claudeLanguage(), undefined, 'an English interface sets no reply language');
    await app.clickRole('tab', 'Settings');
    await app.byRole('combobox', 'Language');
    await app.script("const s = Array.from(document.querySelectorAll('select')).find(x => x.closest('label')?.textContent.startsWith('Language')); s.value = 'zh-CN'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
    await app.byRole('tab', '终端');
    await app.byRole('tab', '会话');
    await waitFor('Chinese replies in Claude Code\'s settings', async () => claudeLanguage() === '简体中文');
    await app.screenshot(shot('settings'));
    // The choice is kept: a reload comes back in Chinese.
    await app.reload();
    await app.waitReady();
    await app.byRole('tab', '设置');
  });
});

test('link card: a hover over a link in a transcript shows its card with the core\'s answer', { skip: skip ?? false }, async () => {
  const files = (home: string) => {
    const project = join(home, 'link-proj');
    mkdirSync(project, { recursive: true });
    return {
      [claudePath(project, CLAUDE_ID)]: claudeTranscript(CLAUDE_ID, project, [
        { user: 'Where is the setup guide?', assistant: 'Read [the setup guide](http://127.0.0.1:9/guide) first.' },
      ]),
    };
  };
  await withApp({}, files, async (app) => {
    await app.clickRole('tab', 'Sessions');
    await app.clickRole('option', { re: 'Where is the setup guide' }, { role: 'listbox', name: 'Session list' });
    await app.byRole('link', 'the setup guide');
    const spot = await app.script<{ x: number; y: number }>(
      "const box = document.querySelector('.transcript [data-href]').getBoundingClientRect(); return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) }",
    );
    await app.pointerMove(spot.x, spot.y);
    // The page fetches nothing itself; the core refuses a loopback address and the card says so.
    const card = await waitFor('the link card', () => app.script<string>("return document.querySelector('[role=tooltip].link-card')?.textContent ?? ''").then((t) => (t.includes('127.0.0.1') && !t.includes('Loading') ? t : null)));
    // In the page's language, as every refusal of the core.
    assert.match(card, /Addresses of the internal network are refused \(127\.0\.0\.1\)/);
    assert.ok(!/[\u3400-\u9fff]/.test(card), card);
    assert.match(card, /http:\/\/127\.0\.0\.1:9\/guide/);
    await app.pointerMove(2, 2);
    await waitFor('the card gone once the pointer leaves', async () => !(await app.script<boolean>("return !!document.querySelector('.link-card')")));
  });
});

// Pages on an address the core takes for a public one (this test's own, see addresses.ts): the
// card's picture is fetched by the core and shown from its data, the page loading nothing itself;
// a picture an article names on an internal address is refused, and its card still shows.
const publicAddress = sandboxedPublicAddress();
test('link card: a public page\'s picture comes through the core; one on an internal address is refused and the card still shows', { skip: skip ?? ('skip' in publicAddress ? publicAddress.skip : false) }, async () => {
  const address = 'address' in publicAddress ? publicAddress.address : '';
  const picture = png(40, 30, [20, 120, 220]);
  const asked: { path: string; accept: string }[] = [];
  const internalAsked: string[] = [];
  const internal = createServer((req, res) => {
    internalAsked.push(req.url ?? '');
    res.setHeader('Content-Type', 'image/png');
    res.end(picture);
  });
  await new Promise<void>((r) => internal.listen(0, '127.0.0.1', () => r()));
  const internalPicture = `http://127.0.0.1:${(internal.address() as { port: number }).port}/pic.png`;
  const site = createServer((req, res) => {
    asked.push({ path: req.url ?? '', accept: req.headers.accept ?? '' });
    if (req.url === '/pic.png') {
      res.setHeader('Content-Type', 'image/png');
      return res.end(picture);
    }
    const image = req.url === '/article' ? '/pic.png' : internalPicture;
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(`<!doctype html><html><head><meta property="og:title" content="${req.url === '/article' ? 'A public article' : 'An article with an inside picture'}"><meta property="og:image" content="${image}"></head><body></body></html>`);
  });
  await new Promise<void>((r) => site.listen(0, address, () => r()));
  const base = `http://${address}:${(site.address() as { port: number }).port}`;
  const files = (home: string) => {
    const project = join(home, 'card-proj');
    mkdirSync(project, { recursive: true });
    return {
      [claudePath(project, CLAUDE_ID)]: claudeTranscript(CLAUDE_ID, project, [
        { user: 'Which articles?', assistant: `Read [the public article](${base}/article) and [the other one](${base}/inside).` },
      ]),
    };
  };
  try {
    await withApp({}, files, async (app) => {
      await app.clickRole('tab', 'Sessions');
      await app.clickRole('option', { re: 'Which articles' }, { role: 'listbox', name: 'Session list' });
      const hover = async (name: string) => {
        await app.byRole('link', name);
        const spot = await app.script<{ x: number; y: number }>(
          "const box = [...document.querySelectorAll('.transcript [data-href]')].find((a) => a.textContent === arguments[0]).getBoundingClientRect(); return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) }",
          name,
        );
        await app.pointerMove(spot.x, spot.y);
      };
      const card = () =>
        app.script<{ title: string; src: string | null; error: string }>(
          "const c = document.querySelector('[role=tooltip].link-card'); return c ? { title: c.querySelector('.link-card-title')?.textContent ?? '', src: c.querySelector('img.link-card-image')?.getAttribute('src') ?? null, error: c.querySelector('.link-card-error')?.textContent ?? '' } : { title: '', src: null, error: '' }",
        );

      await hover('the public article');
      const shown = await waitFor('the card with its picture', async () => {
        const c = await card();
        return c.title === 'A public article' && c.src ? c : null;
      });
      assert.ok(shown.src!.startsWith('data:image/png;base64,'), shown.src!.slice(0, 40));
      assert.deepEqual(Buffer.from(shown.src!.slice('data:image/png;base64,'.length), 'base64'), picture);
      // Both asked for by the core: the picture as a picture, and never by the page itself.
      assert.deepEqual(asked.filter((a) => a.path === '/pic.png').map((a) => a.accept), ['image/png,image/jpeg,image/gif,image/webp']);
      await app.pointerMove(2, 2);
      await waitFor('the card gone', async () => !(await app.script<boolean>("return !!document.querySelector('.link-card')")));

      await hover('the other one');
      const refused = await waitFor('the card with the picture refused', async () => {
        const c = await card();
        return c.title === 'An article with an inside picture' && c.error ? c : null;
      });
      assert.equal(refused.src, null);
      assert.match(refused.error, /^Could not read the picture: Addresses of the internal network are refused \(127\.0\.0\.1\)/);
      assert.deepEqual(internalAsked, [], 'nothing reached the internal address');
    });
  } finally {
    site.close();
    internal.close();
  }
});
