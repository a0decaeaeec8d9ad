// The Tools view in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, runSync, said, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

// The package in the folder packed into dir the way a registry serves it: its files under
// package/, gzipped, named as npm pack names it (<name>-<version>.tgz, a scope's @ dropped and its
// slash a dash). tar takes milliseconds where npm pack starts npm, about half a CPU second.
function packed(src: string, dir: string): string {
  const { name, version } = JSON.parse(readFileSync(join(src, 'package.json'), 'utf8')) as { name: string; version: string };
  const file = `${name.replace(/^@/, '').replace('/', '-')}-${version}.tgz`;
  runSync('tar', ['-czf', join(dir, file), '-C', src, '--transform', 's,^,package/,', ...readdirSync(src)]);
  return file;
}

// A registry on loopback that serves one package in the given versions (the last is the latest),
// so an install needs nothing outside the machine; the tarballs of `missing` versions are not
// found. Every tarball asked for is recorded.
async function registryStub(pkg: string, versions: string[], missing: string[] = []): Promise<{ server: Server; url: string; dir: string; fetched: string[] }> {
  const dir = mkdtempSync(join(tmpdir(), 'tarnlex-registry-'));
  const tarballs = new Map<string, Buffer>();
  for (const version of versions) {
    const src = join(dir, `src-${version}`);
    mkdirSync(src);
    writeFileSync(join(src, 'package.json'), JSON.stringify({ name: pkg, version, bin: { codex: 'cli.js' } }));
    writeFileSync(join(src, 'cli.js'), `#!/usr/bin/env node\nconsole.log('codex-cli ${version}');\n`, { mode: 0o755 });
    const file = packed(src, dir);
    tarballs.set(`${version}/${file}`, readFileSync(join(dir, file)));
  }
  const fetched: string[] = [];
  const server = createServer((req, res) => {
    const url = decodeURIComponent(req.url ?? '');
    if (url.endsWith('.tgz')) {
      const name = url.replace(/^\//, '');
      fetched.push(name);
      const data = missing.some((v) => name.startsWith(`${v}/`)) ? undefined : tarballs.get(name);
      if (!data) return res.writeHead(404, { 'Content-Type': 'application/json' }).end('{"error":"not found"}');
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      return res.end(data);
    }
    if (url.replace(/^\//, '') === pkg) {
      const base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
      const listed = Object.fromEntries([...tarballs.keys()].map((key) => {
        const version = key.slice(0, key.indexOf('/'));
        return [version, { name: pkg, version, bin: { codex: 'cli.js' }, dist: { tarball: `${base}/${key}` } }];
      }));
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ name: pkg, 'dist-tags': { latest: versions.at(-1) }, versions: listed }));
    }
    res.writeHead(404);
    res.end('{}');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return { server, url: `http://127.0.0.1:${(server.address() as { port: number }).port}`, dir, fetched };
}

test('tools: a version installed from the registry shows its progress lines and lands in the history', { skip: skip ?? false }, async () => {
  const stub = await registryStub('@openai/codex', ['9.9.9']);
  const prefix = mkdtempSync(join(tmpdir(), 'tarnlex-npm-prefix-'));
  try {
    await withApp({ env: { npm_config_prefix: prefix, npm_config_cache: join(prefix, 'cache'), npm_config_update_notifier: 'false', PATH: `${join(prefix, 'bin')}:${process.env.PATH}` } }, () => ({}), async (app) => {
      await app.clickRole('tab', 'Tools');
      await app.typeRole('textbox', 'npm registry', stub.url);
      await app.clickRole('button', 'Save npm registry');
      await waitFor('the registry in use shown', async () => (await app.script<string>("return document.querySelector('.registry .field-hint')?.textContent ?? ''")).includes(stub.url));
      await app.clickRole('button', 'List the installable versions of Codex');
      await app.byRole('combobox', 'Version of Codex');
      await app.script("const s = document.querySelector('[aria-label=\"Version of Codex\"]'); s.value = '9.9.9'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
      await app.clickRole('button', 'Install the chosen version of Codex');
      const log = await waitFor('progress lines while installing', async () => {
        const text = await app.script<string>("return document.querySelector('[role=log]')?.textContent ?? ''");
        return text.split('\n').filter(Boolean).length >= 3 ? text : null;
      }, 120000);
      assert.match(log, /npm/);
      await waitFor('the install finished', () => app.script<boolean>("return !!document.querySelector('.install-run [role=status]')"), 240000);
      await app.screenshot(shot('tools'));
      await app.clickRole('button', 'Details of Codex');
      await app.byRole('table', 'Install history of Codex');
    });
  } finally {
    stub.server.close();
    rmSync(stub.dir, { recursive: true, force: true });
    rmSync(prefix, { recursive: true, force: true });
  }
});

test('tools: an installed tool changes only to the version the person picks, and a failed install says why in one sentence with npm\'s log folded', { skip: skip ?? false }, async () => {
  const stub = await registryStub('@openai/codex', ['9.9.6', '9.9.7', '9.9.8', '9.9.9'], ['9.9.6']);
  const prefix = mkdtempSync(join(tmpdir(), 'tarnlex-npm-prefix-'));
  const card = { role: 'listitem', name: 'Codex' };
  const dialog = { role: 'dialog', name: 'Change the version of Codex' };
  try {
    await withApp({ env: { npm_config_prefix: prefix, npm_config_cache: join(prefix, 'cache'), npm_config_update_notifier: 'false', PATH: `${join(prefix, 'bin')}:${process.env.PATH}` } }, () => ({}), async (app) => {
      const version = () => app.script<string>("return document.querySelector('[aria-label=\"Codex\"] .tool-head .version')?.textContent ?? ''");
      const outcome = () => app.script<string | null>("return document.querySelector('[aria-label=\"Codex\"] .install-run p[role=alert], [aria-label=\"Codex\"] .install-run p[role=status]')?.textContent ?? null");
      await app.clickRole('tab', 'Tools');
      await app.typeRole('textbox', 'npm registry', stub.url);
      await app.clickRole('button', 'Save npm registry');
      await waitFor('the registry in use shown', async () => (await app.script<string>("return document.querySelector('.registry .field-hint')?.textContent ?? ''")).includes(stub.url));
      // Not installed yet: the install takes the latest.
      await app.clickRole('button', 'Install the chosen version of Codex', card);
      await waitFor('9.9.9 installed', async () => (await outcome()) === 'Installed: @openai/codex@latest' && (await version()) === '9.9.9', 240000);

      // Installed, the button asks which version; the list marks the one installed.
      await app.clickRole('button', 'Change the version of Codex', card);
      const versions = { role: 'radiogroup', name: 'Versions of Codex' };
      await app.byRole('radio', '9.9.9 — installed, the latest', versions);
      const offered = await app.script<string[]>("return [...document.querySelectorAll('[role=radiogroup] label')].map((l) => l.textContent)");
      assert.deepEqual(offered, ['9.9.9 — installed, the latest', '9.9.8', '9.9.7', '9.9.6']);
      // Nothing is installed before a pick.
      await app.byRole('button', 'Pick a version', dialog);
      assert.equal(await app.script<boolean>("return [...document.querySelectorAll('dialog button')].find((b) => b.textContent === 'Pick a version').disabled"), true);
      await app.clickRole('radio', '9.9.7', versions);
      await app.byRole('button', 'Install 9.9.7', dialog);
      await app.screenshot(shot('tools-change-version'));
      // Cancel changes nothing: no download, the same version.
      await app.clickRole('button', 'Cancel', dialog);
      await waitFor('the dialog closed', async () => !(await app.hasRole('dialog', 'Change the version of Codex')));
      assert.deepEqual(stub.fetched.filter((f) => f.startsWith('9.9.7/')), []);
      assert.equal(await version(), '9.9.9');

      // Picked and installed: that version, not the latest.
      await app.clickRole('button', 'Change the version of Codex', card);
      await app.clickRole('radio', '9.9.7', versions);
      await app.clickRole('button', 'Install 9.9.7', dialog);
      await waitFor('9.9.7 installed', async () => (await outcome()) === 'Installed: @openai/codex@9.9.7' && (await version()) === '9.9.7', 240000);

      // A version the registry cannot deliver: one sentence in red, npm's log behind a fold.
      await app.clickRole('button', 'Change the version of Codex', card);
      await app.byRole('radio', '9.9.7 — installed', versions);
      await app.clickRole('radio', '9.9.6', versions);
      await app.clickRole('button', 'Install 9.9.6', dialog);
      const failed = await waitFor('the failure said', () => app.script<string | null>("return document.querySelector('[aria-label=\"Codex\"] .install-run p[role=alert]')?.textContent ?? null"), 240000);
      assert.equal(failed, `The registry ${stub.url} has no @openai/codex@9.9.6, so nothing was installed.`);
      assert.ok(!(await app.hasRole('log', 'Progress log', card)), 'the log is not shown open');
      await app.script("document.querySelector('.tool-card[aria-label=\"Codex\"]').scrollIntoView({ block: 'start' }); return true");
      await app.screenshot(shot('tools-install-failed-folded'));
      await app.clickRole('button', 'Show details', card);
      const log = await app.script<{ text: string; font: string }>("const p = document.querySelector('[aria-label=\"Install log of Codex\"]'); return { text: p.textContent, font: getComputedStyle(p).fontFamily }");
      assert.match(log.text, /npm error code E404\n/);
      assert.ok(log.text.split('\n').length > 3, log.text);
      assert.match(log.font, /mono/i);
      await app.script("document.querySelector('.tool-card[aria-label=\"Codex\"]').scrollIntoView({ block: 'start' }); return true");
      await app.screenshot(shot('tools-install-failed'));
      // Open, the fold says how to close it.
      await app.clickRole('button', 'Hide details', card);
      await waitFor('the log folded away', async () => !(await app.hasRole('button', 'Hide details', card)) && (await app.hasRole('button', 'Show details', card)));
      assert.equal(await version(), '9.9.7', 'the installed version stays');
    });
  } finally {
    stub.server.close();
    rmSync(stub.dir, { recursive: true, force: true });
    rmSync(prefix, { recursive: true, force: true });
  }
});

// A registry of one Kimi Code version whose package says what Node.js it needs and whose bin
// either works, crashes at start, or (served slowly) never arrives; every request is recorded.
async function kimiRegistry(engines: string, cli: string): Promise<{ server: Server; url: string; dir: string; tarballAsked: () => boolean; hold: (on: boolean) => void }> {
  const pkg = '@moonshot-ai/kimi-code';
  const version = '2.1.0';
  const dir = mkdtempSync(join(tmpdir(), 'tarnlex-kimi-registry-'));
  const src = join(dir, 'src');
  mkdirSync(src);
  const manifest = { name: pkg, version, bin: { kimi: 'cli.js' }, engines: { node: engines } };
  writeFileSync(join(src, 'package.json'), JSON.stringify(manifest));
  writeFileSync(join(src, 'cli.js'), `#!/usr/bin/env node\n${cli}\n`, { mode: 0o755 });
  const tarball = packed(src, dir);
  const data = readFileSync(join(dir, tarball));
  let asked = false;
  let held = false;
  const server = createServer((req, res) => {
    const url = decodeURIComponent(req.url ?? '');
    if (url.endsWith('.tgz')) {
      asked = true;
      if (held) return; // a registry that never answers: the install waits until stopped
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      return res.end(data);
    }
    if (url.replace(/^\//, '') === pkg) {
      const base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ name: pkg, 'dist-tags': { latest: version }, versions: { [version]: { ...manifest, dist: { tarball: `${base}/${tarball}` } } } }));
    }
    res.writeHead(404);
    res.end('{}');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return { server, url: `http://127.0.0.1:${(server.address() as { port: number }).port}`, dir, tarballAsked: () => asked, hold: (on) => (held = on) };
}

test('tools: a Node.js too old is told before npm runs, a tool that cannot start is not "installed", a long install shows its time and stops, an installed tool starts from npm\'s prefix off PATH, which the page names', { skip: skip ?? false }, async () => {
  const prefix = mkdtempSync(join(tmpdir(), 'tarnlex-npm-prefix-'));
  // npm's global bin is NOT on PATH, as with a prefix set in ~/.npmrc.
  const env = { npm_config_prefix: prefix, npm_config_cache: join(prefix, 'cache'), npm_config_update_notifier: 'false' };
  const registries: Awaited<ReturnType<typeof kimiRegistry>>[] = [];
  const use = async (app: App, engines: string, cli: string) => {
    const r = await kimiRegistry(engines, cli);
    registries.push(r);
    await app.script('return window.tarnlex.invoke("set_setting", { key: "install.npmRegistry", value: arguments[0] }).then(() => true)', r.url);
    return r;
  };
  // The finished install's line on the Kimi Code card, once one starts with `start`.
  const result = (app: App, start: string) =>
    waitFor(`the install result "${start}…"`, async () => {
      const text = await app.script<string | null>("return document.querySelector('[aria-label=\"Kimi Code\"] .install-run p[role=alert], [aria-label=\"Kimi Code\"] .install-run p[role=status]')?.textContent ?? null");
      return text?.startsWith(start) ? text : null;
    }, 240000);
  // A Kimi Code that installed but cannot start still counts as installed (its package names its
  // version): the card then asks which version to change to, and 2.1.0 is the one there is.
  const installAgain = async (app: App) => {
    const card = { role: 'listitem', name: 'Kimi Code' };
    const offered = await waitFor('an install button', async () =>
      (await app.hasRole('button', 'Install the chosen version of Kimi Code', card)) ? 'install' : (await app.hasRole('button', 'Change the version of Kimi Code', card)) ? 'change' : null);
    if (offered === 'install') return app.clickRole('button', 'Install the chosen version of Kimi Code', card);
    const dialog = { role: 'dialog', name: 'Change the version of Kimi Code' };
    await app.clickRole('button', 'Change the version of Kimi Code', card);
    await app.clickRole('radio', { re: '^2\\.1\\.0( —|$)' }, dialog);
    await app.clickRole('button', { re: '^(Reinstall|Install) 2\\.1\\.0$' }, dialog);
  };
  try {
    await withApp({ env }, () => ({}), async (app) => {
      const card = { role: 'listitem', name: 'Kimi Code' };
      await app.clickRole('tab', 'Tools');
      // Where npm puts what it installs is said beside Node.js.
      await waitFor("npm's prefix named", () => app.script<boolean>("return (document.querySelector('.node-card')?.textContent ?? '').includes(arguments[0])", `npm installs the tools under ${prefix}`));

      // engines.node says 99: nothing is fetched, and the page says what to do.
      const tooNew = await use(app, '>=99.0.0', "console.log('kimi 2.1.0')");
      await app.clickRole('button', 'Install the chosen version of Kimi Code', card);
      const refused = await result(app, 'Node.js');
      assert.match(refused, /^Node\.js \d+\.\d+\.\d+ here is too old: @moonshot-ai\/kimi-code needs node >=99\.0\.0\. Nothing was installed\. Upgrade Node\.js \(for example `nvm install 99`/);
      assert.ok(!tooNew.tarballAsked(), 'npm fetched nothing');
      await app.screenshot(shot('tools-node-too-old'));

      // A tool whose start crashes is "installed but cannot run", with its own words.
      await use(app, '>=18', "console.error('SyntaxError: Unexpected token ?'); process.exit(1);");
      await app.clickRole('button', 'Install the chosen version of Kimi Code', card);
      const broken = await result(app, 'Installed but cannot run');
      assert.equal(broken, 'Installed but cannot run: SyntaxError: Unexpected token ?');
      await app.screenshot(shot('tools-cannot-run'));

      // A long install shows how long it has run and npm's lines, and Stop ends it at once.
      const slow = await use(app, '>=18', "console.log('kimi 2.1.0')");
      slow.hold(true);
      await installAgain(app);
      await waitFor('the tarball asked for', async () => slow.tarballAsked(), 120000);
      // npm may take many seconds to reach the tarball on a busy machine: any time past 0:00 will do.
      await waitFor('a second of elapsed time', async () => /Installing for (?!0:00\b)\d+:\d\d/.test(await app.script<string>("return document.querySelector('[role=timer]')?.textContent ?? ''")));
      const running = { role: 'region', name: 'Installing Kimi Code' };
      await app.byRole('log', 'Progress log', running);
      await app.screenshot(shot('tools-install-running'));
      await app.clickRole('button', 'Cancel', running);
      const stopped = await result(app, 'Install stopped');
      assert.match(stopped, /^Install stopped: npm was ended/);

      // A tool that runs: installed into npm's prefix (off PATH), detected there and started from there.
      slow.hold(false);
      await use(app, '>=18', "if (process.argv.includes('--version')) console.log('kimi 2.1.0'); else { console.log('kimi agent ready in ' + process.cwd()); setTimeout(() => {}, 600000); }");
      await installAgain(app);
      await result(app, said('providers.installed', { spec: '' }));
      await app.clickRole('tab', 'Terminals');
      await app.clickRole('button', 'Start Kimi Code in a terminal');
      await app.typeRole('textbox', 'Project folder', `${prefix}\uE007`, { role: 'dialog', name: 'New agent terminal' });
      await app.waitScreen('Kimi Code started from the prefix', (text) => text.includes('kimi agent ready in'));
    });
  } finally {
    for (const r of registries) {
      r.server.close();
      rmSync(r.dir, { recursive: true, force: true });
    }
    rmSync(prefix, { recursive: true, force: true });
  }
});
