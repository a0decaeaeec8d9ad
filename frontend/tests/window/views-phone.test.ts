// Phone access and the phone page in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, freePort, said, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

test('phone access: the gateway started, a phone paired by PIN is listed with the audit rows, its chat requests are answered by the page, what it types into a terminal is said under it, and revoking it locks it out', { skip: skip ?? false }, async () => {
  const port = await freePort();
  await withApp({}, () => ({}), async (app) => {
    await app.clickRole('tab', 'Phone access');
    await app.clearRole('textbox', 'Port');
    await app.typeRole('textbox', 'Port', String(port));
    await app.typeRole('textbox', 'Listen address', '127.0.0.1');
    await app.clickRole('button', 'Start the phone gateway');
    const state = () => app.script<string>("return document.querySelector('[aria-label=\"Gateway state\"]')?.textContent ?? ''");
    await waitFor('the gateway running', async () => (await state()) === `Running on port ${port}`, 60000);
    const base = `http://127.0.0.1:${port}/api/v1`;
    const ping = (await (await fetch(`${base}/ping`)).json()) as { service: string };
    assert.equal(ping.service, 'varnhold-remote');

    await app.clickRole('button', 'Pair a phone');
    const pin = await waitFor('the PIN', async () => {
      const text = await app.script<string>("return document.querySelector('.phone-pin')?.textContent ?? ''");
      return /^\d{6}$/.test(text) ? text : null;
    });
    await app.screenshot(shot('phone-pairing'));
    const wrong = await fetch(`${base}/pair/confirm`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ pin: 'nope', device_name: 'Guess' }) });
    assert.equal(wrong.status, 401);
    const paired = await fetch(`${base}/pair/confirm`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ pin, device_name: ' Test phone ' }) });
    assert.equal(paired.status, 200);
    const { token, device_name } = (await paired.json()) as { token: string; device_name: string };
    assert.equal(device_name, 'Test phone');
    const rowOf = () =>
      app.script<string>("return [...document.querySelectorAll('[aria-label=\"Paired devices\"] tbody tr')].map((r) => r.textContent).join('\\n')");
    await waitFor('the device listed', async () => (await rowOf()).includes('Test phone') && (await rowOf()).includes('Active'));
    assert.equal(await app.hasRole('group', 'Pairing code'), false, 'the used challenge is gone from the page');
    // The audit log grew live: the wrong PIN and the pairing.
    await waitFor('the audit rows', async () => {
      const rows = await app.script<string>("return document.querySelector('[aria-label=\"Audit rows\"]')?.textContent ?? ''");
      return rows.includes('pair_failure') && rows.includes('device_paired') && !rows.includes(token);
    });
    await app.screenshot(shot('phone'));

    // A file sent from the phone is announced in the workbench (a passing message: watched from before the send).
    const noticed = app.waitMessage('the upload notice', (m) => m.startsWith('📲 File from the phone: notes.txt (5 B)'), 60000);
    const sent = await fetch(`${base}/upload`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ filename: 'notes.txt', mime: 'text/plain', content_base64: Buffer.from('hello').toString('base64') }),
    });
    assert.equal(sent.status, 200);
    const stored = (await sent.json()) as { path: string };
    const notice = await noticed;
    assert.ok(notice.endsWith(stored.path), notice);

    // The phone reaches the desktop's chat views only through the page, which answers every request:
    // a session no chat view drives gets the page's own refusal back as the 502's text.
    const auth = { Authorization: `Bearer ${token}` };
    // A session made on the phone shows in the desktop's list at once, without a reload.
    await app.clickRole('tab', 'Sessions');
    await waitFor('the empty list read', () => app.script<boolean>("return document.body.textContent.includes('No session matches')"));
    const created = await fetch(`${base}/sessions`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...auth },
      body: JSON.stringify({ title: 'From the phone' }),
    });
    assert.equal(created.status, 200);
    const { id: sessionId } = (await created.json()) as { id: string };
    await app.byRole('option', { re: 'From the phone' }, { role: 'listbox', name: 'Session list' });
    await app.screenshot(shot('sessions-from-the-phone'));
    await app.clickRole('tab', 'Phone access');
    const prompted = await fetch(`${base}/sessions/${sessionId}/prompt`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...auth },
      body: JSON.stringify({ text: 'hello from the phone' }),
    });
    assert.equal(prompted.status, 502);
    assert.deepEqual(await prompted.json(), { error: '这条会话当前没有聊天视图在驱动（可能是终端模式，或标签还没打开）' });
    const stopped = await fetch(`${base}/sessions/${sessionId}/interrupt`, { method: 'POST', headers: auth });
    assert.equal(stopped.status, 502);
    assert.deepEqual(await stopped.json(), { error: '这条会话当前没有聊天视图在驱动' });

    // What the phone types into a terminal runs there, and the desktop says so under the terminal.
    await app.clickRole('tab', 'Terminals');
    await app.clickRole('button', 'New shell terminal');
    // The first terminal of the application may well be number 0.
    const { pid } = await waitFor('the shell tab with its pid', async () => {
      const p = await app.script<string | null>("return document.querySelector('[role=tab][data-pid][aria-selected=true]')?.dataset.pid ?? null");
      return p !== null && p !== '-1' ? { pid: Number(p) } : null;
    });
    await app.waitScreen('the shell prompt', (text) => /[$#]\s*$/m.test(text));
    const terminalNotice = () => app.script<string>("return document.querySelector('[role=status][aria-label=\"Terminal notice\"] span')?.textContent ?? ''");
    const typed = await fetch(`${base}/pty/${pid}/prompt`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...auth }, body: JSON.stringify({ text: 'echo phone-$((6*7))' }) });
    assert.equal(typed.status, 200);
    await app.waitScreen('the prompt run in the shell', (text) => /^phone-42$/m.test(text));
    await waitFor('the notice under the terminal', async () => (await terminalNotice()) === 'From the phone: echo phone-$((6*7))');
    await app.screenshot(shot('terminal-prompt-from-phone'));
    const key = await fetch(`${base}/pty/${pid}/key`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...auth }, body: JSON.stringify({ key: 'y' }) });
    assert.equal(key.status, 200);
    await app.waitScreen('the key at the prompt', (text) => /[$#] y$/m.test(text.trimEnd()));
    await waitFor('the key said under the terminal', async () => (await terminalNotice()) === 'From the phone: the y key');
    await app.clickRole('tab', 'Phone access');

    // The self-check grades the running gateway: one paired device, bound to loopback, no public URL.
    await app.clickRole('button', 'Run self-check');
    const checks = () => app.script<string[]>("return [...document.querySelectorAll('.phone-check')].map((c) => c.getAttribute('aria-label') + ': ' + c.textContent)");
    const graded = await waitFor('the seven checks', async () => ((await checks()).length === 7 ? await checks() : null));
    // The core says the checks by code; the page shows them in its language.
    assert.ok(graded[1].startsWith(`${said('phone.check.auth')}: Pass`) && graded[1].includes(said('phone.check.paired', { count: '1' })), graded[1]);
    assert.ok(graded[2].startsWith(`${said('phone.check.bind')}: Pass`), graded[2]);
    assert.ok(graded[3].startsWith(`${said('phone.check.tls')}: Warn`) && graded[3].includes(said('phone.check.no_public_url')), graded[3]);
    assert.match(await app.script<string>("return document.querySelector('[aria-label=\"Self-check result\"]')?.textContent ?? ''"), /^Result: (Pass|Warn|Fail) \(pass \d/);
    // Picking one of this machine's addresses fills in the public URL (a machine with only loopback lists none).
    const { firstIp } = await waitFor('the address list', () =>
      app.script<{ firstIp: string | null } | null>(`
        const s = document.querySelector('section[aria-label^="This machine"]');
        if (!s || s.querySelector('.loading')) return null;
        const cell = s.querySelector('tbody tr td:nth-child(2)');
        return cell ? { firstIp: cell.textContent } : s.textContent.includes('No address besides') ? { firstIp: null } : null;`),
    );
    if (firstIp) {
      await app.clickRole('button', `Use ${firstIp} as public address`);
      const host = firstIp.includes(':') ? `[${firstIp}]` : firstIp;
      const publicUrl = () =>
        app.script<string>("return [...document.querySelectorAll('label.field')].find((l) => l.querySelector('.label')?.textContent === 'Public address (optional)')?.querySelector('input')?.value ?? ''");
      await waitFor('the public address filled in', async () => (await publicUrl()) === `http://${host}:${port}`);
    }
    await app.script("document.querySelector('section[aria-label=\"Security self-check\"]')?.scrollIntoView(); return null");
    await app.screenshot(shot('phone-security'));

    await app.clickRole('button', 'Revoke Test phone');
    await app.clickRole('button', 'Revoke', { role: 'dialog', name: 'Revoke "Test phone"?' });
    await waitFor('the device revoked', async () => (await rowOf()).includes('Revoked'));
    const revoked = await fetch(`${base}/pair/devices/me`, { method: 'DELETE', headers: { Authorization: `Bearer ${token}` } });
    assert.equal(revoked.status, 401, 'a revoked token is refused');

    await app.clickRole('button', 'Stop the phone gateway');
    await waitFor('the gateway stopped', async () => (await state()) === 'Stopped');
    await assert.rejects(fetch(`${base}/ping`));
  });
});

test('phone page: it says what is exposed and to whom, gives phones the addresses they can open, and pairs only while running', { skip: skip ?? false }, async () => {
  const port = await freePort();
  await withApp({}, () => ({}), async (app) => {
    await app.clickRole('tab', 'Phone access');
    const text = (label: string) => app.script<string>(`return document.querySelector('[aria-label="${label}"]')?.textContent ?? ''`);
    const pairDisabled = () =>
      app.script<boolean>("return [...document.querySelectorAll('button')].find((b) => b.textContent === 'Pair a phone')?.disabled ?? false");
    // Stopped: nothing exposed, and no PIN to hand out.
    await waitFor('the stopped note', async () => (await text('Exposure')) === 'Not listening: nothing is exposed.');
    assert.equal(await pairDisabled(), true, 'pairing waits for the gateway');
    assert.match(await app.script<string>("return document.querySelector('section[aria-label=\"Pairing\"]')?.textContent ?? ''"), /Start the gateway first/);

    // On every address: reachable from the network, with this machine's own addresses and a QR code of the first.
    await app.clearRole('textbox', 'Port');
    await app.typeRole('textbox', 'Port', String(port));
    await app.clearRole('textbox', 'Listen address');
    await app.typeRole('textbox', 'Listen address', '0.0.0.0');
    await app.clickRole('button', 'Start the phone gateway');
    await waitFor('the network note', async () => (await text('Exposure')).startsWith(`Listening on 0.0.0.0:${port}, every address of this computer`), 60000);
    // The page says that what crosses the network, the device token included, is not encrypted.
    assert.match(await text('Not encrypted'), /plain HTTP.*device token included.*unencrypted/);
    const urls = await waitFor('the addresses a phone can open', async () => {
      const found = await app.script<{ urls: string[]; none: boolean }>(`
        const s = document.querySelector('section[aria-label="Addresses a phone can open"]');
        return { urls: [...(s?.querySelectorAll('li code') ?? [])].map((c) => c.textContent), none: !!s && s.textContent.includes('no network address besides loopback') };`);
      return found.urls.length > 0 || found.none ? found.urls : null;
    });
    for (const url of urls) {
      assert.doesNotMatch(url, /\/\/127\./, 'a phone is never sent to loopback');
      assert.ok(url.endsWith(`:${port}`), url);
    }
    // The code is drawn once the encoder has loaded.
    if (urls.length > 0) await waitFor('the QR code of the first address', () => app.hasRole('img', `QR code of ${urls[0]}`));
    assert.equal(await pairDisabled(), false);
    await app.clickRole('button', 'Pair a phone');
    await waitFor('the PIN', async () => /^\d{6}$/.test(await app.script<string>("return document.querySelector('.phone-pin')?.textContent ?? ''")));
    await app.script("document.querySelector('section[aria-label=\"Gateway\"]')?.scrollIntoView(); return null");
    await app.screenshot(shot('phone-exposure'));

    // Stopping ends the pairing: the PIN leaves the page, and the note says nothing is exposed again.
    await app.clickRole('button', 'Stop the phone gateway');
    await waitFor('the stopped note again', async () => (await text('Exposure')) === 'Not listening: nothing is exposed.');
    assert.equal(await app.hasRole('group', 'Pairing code'), false);

    // On loopback: only this computer, and no address for a phone.
    await app.clearRole('textbox', 'Listen address');
    await app.typeRole('textbox', 'Listen address', '127.0.0.1');
    await app.clickRole('button', 'Start the phone gateway');
    await waitFor('the loopback note', async () => (await text('Exposure')).startsWith(`Listening on 127.0.0.1:${port}: only programs on this computer`), 60000);
    assert.match(await app.script<string>("return document.querySelector('section[aria-label=\"Addresses a phone can open\"]')?.textContent ?? ''"), /No address a phone can open/);
    await app.clickRole('button', 'Stop the phone gateway');
    await waitFor('stopped', async () => (await text('Gateway state')) === 'Stopped');

    // Loopback written short is loopback too: the note names the address really listened on.
    await app.clearRole('textbox', 'Listen address');
    await app.typeRole('textbox', 'Listen address', '127.1');
    await app.clickRole('button', 'Start the phone gateway');
    await waitFor('the loopback note for 127.1', async () => (await text('Exposure')).startsWith(`Listening on 127.0.0.1:${port}: only programs on this computer`), 60000);
    assert.match(await app.script<string>("return document.querySelector('section[aria-label=\"Addresses a phone can open\"]')?.textContent ?? ''"), /No address a phone can open/);
    assert.equal((await (await fetch(`http://127.0.0.1:${port}/api/v1/ping`)).json() as { service: string }).service, 'varnhold-remote');
    await app.screenshot(shot('phone-exposure-short-loopback'));
    await app.clickRole('button', 'Stop the phone gateway');
    await waitFor('stopped again', async () => (await text('Gateway state')) === 'Stopped');
  });
});
