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

// A registry on loopback that serves one package in one version, so an install needs nothing
// outside the machine.
async function registryStub(pkg: string, version: string): Promise<{ server: Server; url: string; dir: string }> {
  const dir = mkdtempSync(join(tmpdir(), 'tarnlex-registry-'));
  const src = join(dir, 'src');
  mkdirSync(src);
  writeFileSync(join(src, 'package.json'), JSON.stringify({ name: pkg, version, bin: { codex: 'cli.js' } }));
  writeFileSync(join(src, 'cli.js'), `#!/usr/bin/env node\nconsole.log('codex-cli ${version}');\n`, { mode: 0o755 });
  runSync('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: src, env: { ...process.env, npm_config_update_notifier: 'false' } });
  const tarball = readdirSync(dir).find((f) => f.endsWith('.tgz'))!;
  const data = readFileSync(join(dir, tarball));
  const server = createServer((req, res) => {
    const url = decodeURIComponent(req.url ?? '');
    if (url.endsWith('.tgz')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      return res.end(data);
    }
    if (url.replace(/^\//, '') === pkg) {
      const base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(
        JSON.stringify({
          name: pkg,
          'dist-tags': { latest: version },
          versions: { [version]: { name: pkg, version, bin: { codex: 'cli.js' }, dist: { tarball: `${base}/${tarball}` } } },
        }),
      );
    }
    res.writeHead(404);
    res.end('{}');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return { server, url: `http://127.0.0.1:${(server.address() as { port: number }).port}`, dir };
}

test('tools: a version installed from the registry shows its progress lines and lands in the history', { skip: skip ?? false }, async () => {
  const stub = await registryStub('@openai/codex', '9.9.9');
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
  runSync('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: src, env: { ...process.env, npm_config_update_notifier: 'false' } });
  const tarball = readdirSync(dir).find((f) => f.endsWith('.tgz'))!;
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
      await app.clickRole('button', 'Install the chosen version of Kimi Code', card);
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
      await app.clickRole('button', 'Install the chosen version of Kimi Code', card);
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
