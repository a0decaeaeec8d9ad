// Updates and the background in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import { png } from './fixtures';
import { App, BUILD_DIR, said, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

// Update sources on loopback: the manifest, the package with ranges (its first answer held after
// a part until released, so the download can be paused), and a mirror that lost the package.
function updateServer(pkg: Buffer, manifest: () => object, held: { release: () => void; wait: Promise<void> }): Server {
  let first = true;
  return createServer((req, res) => {
    if (req.url === '/update.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(manifest()));
      return;
    }
    if (req.url?.startsWith('/gone/')) {
      res.statusCode = 404;
      res.end('<!doctype html><title>404</title>');
      return;
    }
    const range = /^bytes=(\d+)-/.exec(String(req.headers.range ?? ''));
    const start = range ? Number(range[1]) : 0;
    if (range && start > 0) {
      res.statusCode = 206;
      res.setHeader('Content-Range', `bytes ${start}-${pkg.length - 1}/${pkg.length}`);
    }
    const body = pkg.subarray(start);
    res.setHeader('Content-Length', String(body.length));
    if (range && start === 0 && req.headers.range === 'bytes=0-0') {
      // A probe: one byte.
      res.statusCode = 206;
      res.setHeader('Content-Length', '1');
      res.setHeader('Content-Range', `bytes 0-0/${pkg.length}`);
      res.end(pkg.subarray(0, 1));
      return;
    }
    res.on('error', () => undefined);
    if (!first) return void res.end(body);
    first = false;
    res.write(body.subarray(0, 512 * 1024));
    void held.wait.then(() => res.end(body.subarray(512 * 1024)));
  });
}

test('updates: the check finds a newer version, the sources are probed, the download pauses and resumes, and install asks for the release key', { skip: skip ?? false }, async () => {
  const pkg = Buffer.alloc(3 * 1024 * 1024);
  for (let i = 0; i < pkg.length; i++) pkg[i] = (i * 131 + (i >> 7)) & 0xff;
  let release = () => undefined as void;
  const held = { release: () => release(), wait: new Promise<void>((r) => (release = r)) };
  const servers: Server[] = [];
  const urls: string[] = [];
  const manifest = () => ({
    version: '99.0.0',
    notes: 'Faster **downloads**.',
    pub_date: '2026-12-01T00:00:00Z',
    platforms: { 'linux-x86_64': { url: `${urls[0]}/pkg/tarnlex.AppImage`, signature: 'c2lnbmF0dXJl' } },
    mirrors: { 'linux-x86_64': [`${urls[1]}/pkg/tarnlex.AppImage`, `${urls[2]}/gone/tarnlex.AppImage`] },
  });
  for (let i = 0; i < 3; i++) {
    const server = updateServer(pkg, manifest, held);
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
    servers.push(server);
    urls.push(`http://127.0.0.1:${(server.address() as { port: number }).port}`);
  }
  try {
    await withApp({}, () => ({}), async (app) => {
      await app.script('return window.tarnlex.invoke("set_setting", { key: "updater.endpoints", value: arguments[0] }).then(() => true)', JSON.stringify([`${urls[0]}/update.json`]));
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Updates', { role: 'navigation', name: 'Settings groups' });
      await app.clickRole('button', 'Check for updates');
      const dialog = { role: 'dialog', name: 'Application update' };
      await waitFor('the new version', async () => (await app.script<string>("return document.querySelector('dialog.modal')?.textContent ?? ''")).includes('New version 99.0.0 (current 6.0.3)'));
      // The notes are drawn as Markdown once its renderer has loaded.
      await waitFor('the notes drawn as Markdown', async () => (await app.script<string>("return document.querySelector('.update-notes strong')?.textContent ?? ''")) === 'downloads');

      await app.clickRole('button', 'Test the sources', dialog);
      const label = (i: number) => urls[i].slice('http://'.length);
      const probeOf = (i: number) => app.script<string>("return document.querySelector(`[aria-label='Test of ${arguments[0]}']`)?.textContent ?? ''", label(i));
      await waitFor('the probes', async () => (await probeOf(2)) !== '');
      assert.equal(await probeOf(0), 'Available');
      assert.equal(await probeOf(1), 'Available');
      assert.equal(await probeOf(2), '该源上没有这个版本的安装包（可能已被清理）');

      const state = () => app.script<string>("return document.querySelector(`[aria-label='Download state']`)?.textContent ?? ''");
      await app.clickRole('button', 'Download', dialog);
      await waitFor('the transfer under way', async () => (await state()).startsWith('Downloading · ') && (await state()).includes('/ 3.0 MiB'));
      await app.clickRole('button', 'Pause', dialog);
      await waitFor('paused', async () => (await state()).startsWith('Paused'));
      held.release();
      await app.clickRole('button', 'Resume', dialog);
      await waitFor('downloaded', async () => (await state()).startsWith('Downloaded · 3.0 MiB / 3.0 MiB'), 60000);
      const part = join(app.dir, 'cache', 'com.vornesk.tauri', 'updates', '99.0.0_linux-x86_64.part');
      assert.ok(readFileSync(part).equals(pkg), 'the part file holds the package');
      await app.screenshot(shot('update-dialog'));

      // This build carries no release key: nothing is installed, and the dialog says why.
      await app.clickRole('button', 'Install', dialog);
      await waitFor('the refusal', async () => (await app.script<string>('return document.body.innerText')).includes(said('updater.no_pubkey', { file: 'tarnlex.conf.json' })));
      await app.clickRole('button', 'Close', dialog);
    });
  } finally {
    held.release();
    for (const s of servers) s.close();
  }
});

test('background: a picture from a file becomes the workbench background, survives a reload, and is deleted', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    const picture = join(app.home, 'Sunset.PNG');
    writeFileSync(picture, png(64, 36, [230, 120, 40]));
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Background', { role: 'navigation', name: 'Settings groups' });
    await app.clickRole('button', 'Picture from a file');
    await app.typeRole('textbox', { re: '^Picture path' }, picture);
    await app.clickRole('button', 'OK', { role: 'dialog', name: { re: 'Picture from a file' } });
    const shown = () => app.script<string>("return getComputedStyle(document.querySelector('.main')).backgroundImage");
    await waitFor('the picture behind the views', async () => (await shown()).includes('data:image/png;base64,'));
    const stored = await app.script<string[]>("return window.tarnlex.invoke('list_background_images', {})");
    assert.equal(stored.length, 1);
    assert.match(stored[0], /\/backgrounds\/bg_\d+\.png$/);
    assert.ok(readFileSync(stored[0]).equals(readFileSync(picture)), 'the stored copy holds the picture');
    await app.byRole('button', `Use ${stored[0].slice(stored[0].lastIndexOf('/') + 1)}`);
    await app.screenshot(shot('background-picker'));

    await app.reload();
    await app.waitReady();
    await waitFor('the background after a reload', async () => (await shown()).includes('data:image/png;base64,'));
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Background', { role: 'navigation', name: 'Settings groups' });
    await app.clickRole('button', `Delete ${stored[0].slice(stored[0].lastIndexOf('/') + 1)}`);
    await waitFor('no background', async () => !(await shown()).includes('data:'));
    assert.equal(existsSync(stored[0]), false);
  });
});
