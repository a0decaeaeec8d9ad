// One scenario per view in the real window, on data each test makes in its temporary HOME.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { claudePath, claudeTranscript, codexRollout, forkedClaudeTranscript } from './fixtures';
import { App, BUILD_DIR, ensureTools, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

const CLAUDE_ID = '11111111-2222-4333-8444-555555555555';
const FORK_ID = '22222222-3333-4444-8555-666666666666';
const CLEAR_ID = '33333333-4444-4555-8666-777777777777';
const CODEX_ID = '44444444-5555-4666-8777-888888888888';

function sessionFiles(home: string): Record<string, string> {
  const project = join(home, 'proj');
  mkdirSync(project, { recursive: true });
  const codex = codexRollout(CODEX_ID, project, [{ user: 'Codex: tidy the readme', assistant: 'The readme is tidy.' }]);
  const filler = Array.from({ length: 30 }, (_, i) => ({ user: `Question number ${i}`, assistant: `Answer number ${i} with some text.` }));
  return {
    [claudePath(project, CLAUDE_ID)]: claudeTranscript(CLAUDE_ID, project, [
      { user: 'Refactor the parser module', assistant: 'Done with the parser.' },
      ...filler,
      { user: 'Where is the zephyrkumquat flag read?', assistant: 'The zephyrkumquat flag is read in config.cpp.' },
    ]),
    [claudePath(project, FORK_ID)]: forkedClaudeTranscript(FORK_ID, project),
    [claudePath(project, CLEAR_ID)]: claudeTranscript(CLEAR_ID, project, [
      { user: '<command-name>/clear</command-name>', assistant: 'Cleared.' },
      { user: 'Continue after the clear', assistant: 'Continuing.' },
    ]),
    [codex.path]: codex.text,
  };
}

async function openSessions(app: App): Promise<void> {
  await app.clickRole('tab', 'Sessions');
  await waitFor('both tools\' sessions with titles', async () => {
    const rows = await app.script<string[]>("return Array.from(document.querySelectorAll('[role=listbox][aria-label=\"Session list\"] .session-row')).map(r => r.textContent)");
    return rows.some((r) => r.includes('Refactor the parser module') && r.includes('Claude Code')) && rows.some((r) => r.includes('Codex: tidy the readme') && r.includes('Codex'));
  }, 60000);
}

function transcriptText(app: App): Promise<string> {
  return app.script<string>("return document.querySelector('.transcript')?.textContent ?? ''");
}

test('sessions: both tools listed, content search opens the hit, the active branch only, resume, favourite and trash kept', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  await withApp({ toolsOnPath: true }, sessionFiles, async (app) => {
    await openSessions(app);

    // Content search finds the word in one transcript and opens it at that message.
    await app.typeRole('searchbox', 'Search session contents', 'zephyrkumquat');
    await app.clickRole('button', 'Search');
    await app.clickRole('option', 'Refactor the parser module', { role: 'listbox', name: 'Search results' });
    await waitFor('the transcript at the hit', () =>
      app.script<boolean>("const m = document.querySelector('.message.hit'); return !!m && m.textContent.includes('zephyrkumquat') && m.getBoundingClientRect().top < window.innerHeight"),
    );
    await app.screenshot(shot('transcript'));
    await app.clickRole('button', 'Back to the list');

    // The forked transcript shows its active branch only.
    await app.clickRole('option', 'Start the fork test', { role: 'listbox', name: 'Session list' });
    await waitFor('branch B in the viewer', async () => (await transcriptText(app)).includes('branch B answer'));
    assert.ok(!(await transcriptText(app)).includes('branch A answer'), 'the abandoned branch is not shown');

    // Favourite one tool session and trash another; both survive a reload.
    await app.clickRole('option', 'Codex: tidy the readme', { role: 'listbox', name: 'Session list' });
    await app.clickRole('button', 'Add to favourites');
    await app.byRole('button', 'Remove from favourites');
    await app.clickRole('option', { re: 'clear' }, { role: 'listbox', name: 'Session list' });
    await app.clickRole('button', 'Move to the trash');
    await waitFor('the trashed session gone from the list', async () => !(await app.hasRole('option', { re: 'clear' }, { role: 'listbox', name: 'Session list' })));
    await app.screenshot(shot('sessions'));
    await app.reload();
    await app.waitReady();
    await openSessions(app);
    await waitFor('the favourite first with its star', () =>
      app.script<boolean>("const r = document.querySelector('[aria-label=\"Session list\"] .session-row'); return !!r && r.textContent.includes('Codex: tidy the readme') && r.textContent.includes('★')"),
    );
    await app.clickRole('checkbox', 'Trash');
    await app.byRole('option', { re: 'clear' }, { role: 'listbox', name: 'Session list' });
    await app.clickRole('checkbox', 'Trash');

    // Resume opens a terminal running the tool with the session's id.
    await app.clickRole('option', 'Refactor the parser module', { role: 'listbox', name: 'Session list' });
    await app.clickRole('button', 'Resume in a terminal');
    await waitFor('a terminal tab for the resumed session', () => app.script<boolean>("return !!document.querySelector('[role=tab][data-pid]:not([data-pid=\"-1\"])')"), 30000);
    const cmdline = await waitFor('the tool running with the session id', async () => {
      for (const pid of app.processIds()) {
        try {
          const text = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
          if (text.includes(CLAUDE_ID)) return text;
        } catch {
          // Gone meanwhile.
        }
      }
      return null;
    });
    assert.match(cmdline, /claude/);
  });
});

// A registry on loopback that serves one package in one version, so an install needs nothing
// outside the machine.
async function registryStub(pkg: string, version: string): Promise<{ server: Server; url: string; dir: string }> {
  const dir = mkdtempSync(join(tmpdir(), 'tarnlex-registry-'));
  const src = join(dir, 'src');
  mkdirSync(src);
  writeFileSync(join(src, 'package.json'), JSON.stringify({ name: pkg, version, bin: { codex: 'cli.js' } }));
  writeFileSync(join(src, 'cli.js'), `#!/usr/bin/env node\nconsole.log('codex-cli ${version}');\n`, { mode: 0o755 });
  execFileSync('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: src, env: { ...process.env, npm_config_update_notifier: 'false' } });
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

    await app.clickRole('tab', 'Settings');
    await app.byRole('combobox', 'Language');
    await app.script("const s = Array.from(document.querySelectorAll('select')).find(x => x.closest('label')?.textContent.startsWith('Language')); s.value = 'zh-CN'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
    await app.byRole('tab', '终端');
    await app.byRole('tab', '会话');
    await app.screenshot(shot('settings'));
    // The choice is kept: a reload comes back in Chinese.
    await app.reload();
    await app.waitReady();
    await app.byRole('tab', '设置');
  });
});

test('settings, MCP: the endpoint serves with its address and health, a token is shown once, works, and is deleted', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'MCP / Remote access', { role: 'navigation', name: 'Settings groups' });
    await waitFor('the endpoint serving', async () => (await app.script<string>("return document.querySelector('[aria-label=\"Status\"]')?.textContent ?? ''")) === 'Serving, loopback probe healthy', 60000);
    const rpcUrl = await waitFor('the published address', async () => {
      const text = await app.script<string>("return document.querySelector('[aria-label=\"RPC address\"]')?.textContent ?? ''");
      return /^http:\/\/127\.0\.0\.1:\d+\/mcp-rpc$/.test(text) ? text : null;
    });
    // The endpoint file the bridge reads names the same address and is the user's alone.
    const endpointFile = join(app.dir, 'data', 'com.vornesk.tauri', 'mcp-rpc.json');
    assert.equal(JSON.parse(readFileSync(endpointFile, 'utf8')).url, rpcUrl);
    assert.equal(statSync(endpointFile).mode & 0o077, 0, 'no other user may read the install token');

    const ping = (token: string) =>
      fetch(rpcUrl, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }, body: '{"tool":"ping","source":"window-test"}' });
    assert.equal((await ping('not-a-token')).status, 401);

    // A token limited to this machine's workspace, shown once with its copy button.
    await app.typeRole('textbox', 'Name', 'ci');
    await app.typeRole('textbox', 'Workspaces', 'local');
    await app.clickRole('button', 'Create token');
    await app.byRole('group', 'New token');
    await app.byRole('button', 'Copy', { role: 'group', name: 'New token' });
    const token = await app.script<string>("return document.querySelector('[aria-label=\"Token\"]')?.textContent ?? ''");
    assert.equal(token.length, 43);
    await app.byRole('button', 'Delete token ci', { role: 'table', name: 'Access tokens' });
    await app.screenshot(shot('mcp'));

    // It works against the endpoint, with its scope.
    const answer = await ping(token);
    assert.equal(answer.status, 200);
    assert.deepEqual(((await answer.json()) as { data: { scope: unknown } }).data.scope, { limited_to: ['local'] });

    await app.clickRole('button', 'I have saved it');
    assert.equal(await app.hasRole('group', 'New token'), false, 'the plain token is gone from the page');
    await app.clickRole('button', 'Delete token ci');
    await app.clickRole('button', 'Delete', { role: 'dialog', name: 'Delete the token "ci"?' });
    await waitFor('the list empty', async () => (await app.script<string>("return document.querySelector('.state.empty')?.textContent ?? ''")) === 'No named tokens yet');
    assert.equal((await ping(token)).status, 401, 'a deleted token is refused');
  });
});

test('files: a folder expanded, a file edited and saved, one renamed, one found by name, and a path clicked in a shell', { skip: skip ?? false }, async () => {
  const files = () => ({
    'proj/src/main.c': '#include <stdio.h>\n\nint main(void) {\n  return helper();\n}\n',
    'proj/src/util.c': 'int helper(void) { return 0; }\n',
    'proj/README.md': '# Demo\n',
    'proj/node_modules/dep/util.js': 'module.exports = 1;\n',
  });
  await withApp({}, files, async (app) => {
    const proj = join(app.home, 'proj');
    await app.script("localStorage.setItem('tarnlex.projectPath', arguments[0]); return true", proj);
    await app.reload();
    await app.waitReady();
    const tree = { role: 'listbox', name: 'Project files' };
    const editorText = () => app.script<string>("return document.querySelector('.file-pane .cm-content')?.innerText ?? ''");

    await app.clickRole('tab', 'Files');
    await app.clickRole('option', 'src', tree);
    await app.clickRole('option', 'main.c', tree);
    await waitFor('main.c in the editor', async () => (await editorText()).includes('int main(void)'));
    // Keys go in where the cursor is, the start of the file; U+E007 is WebDriver's Enter.
    await app.type('.file-pane .cm-content', '// edited\uE007');
    await app.clickRole('button', 'Save');
    await waitFor('the edit on disk', async () => readFileSync(join(proj, 'src/main.c'), 'utf8') === '// edited\n#include <stdio.h>\n\nint main(void) {\n  return helper();\n}\n');
    await waitFor('the file marked saved', async () => !(await app.hasRole('status', 'Unsaved changes')));

    // The proposed name is taken back with Backspace (U+E003) and replaced.
    await app.clickRole('option', 'util.c', tree);
    await app.clickRole('button', 'Rename');
    await app.typeRole('textbox', 'Name', '\uE003'.repeat('util.c'.length) + 'helpers.c');
    await app.clickRole('button', 'OK', { role: 'dialog', name: { re: 'Rename' } });
    await app.byRole('option', 'helpers.c', tree);
    assert.deepEqual(readdirSync(join(proj, 'src')).sort(), ['helpers.c', 'main.c']);

    // The search skips dependency folders: only the project's own file is found.
    await app.typeRole('searchbox', 'Find a file by name', 'util');
    await waitFor('no file found', async () => (await app.script<string>("return document.querySelector('.files-side .state.empty')?.textContent ?? ''")) === 'No file matches');
    await app.typeRole('searchbox', 'Find a file by name', '\uE003'.repeat('util'.length) + 'helpers');
    await app.clickRole('option', 'src/helpers.c', { role: 'listbox', name: 'Files found' });
    await waitFor('helpers.c in the editor', async () => (await editorText()).includes('int helper(void)'));

    // A position printed in a shell opens the file at that line.
    await app.clickRole('tab', 'Terminals');
    await app.clickRole('button', 'New shell terminal');
    await app.typeInTerminal("printf 'at %s:%d\\n' src/main.c 4\n");
    await app.waitScreen('the printed path', (s) => s.split('\n').some((l) => l.startsWith('at src/main.c:4')));
    const spot = await app.script<{ x: number; y: number }>(`
      const host = document.querySelector('.terminal-host:not([hidden])');
      const row = Array.from(host.querySelectorAll('.xterm-rows > div')).find((r) => r.textContent.startsWith('at src/main.c:4'));
      const cols = Number(host.dataset.size.split('x')[0]);
      const box = row.getBoundingClientRect();
      const cell = host.querySelector('.xterm-screen').getBoundingClientRect().width / cols;
      return { x: Math.round(box.left + cell * 5.5), y: Math.round(box.top + box.height / 2) };`);
    await app.pointerMove(spot.x, spot.y);
    await waitFor('the path to become a link', () => app.script<boolean>("return !!document.querySelector('.terminal-host:not([hidden]) .xterm-cursor-pointer')"));
    await app.pointerClick();
    await waitFor('main.c at line 4', async () =>
      (await app.script<string>("return document.querySelector('.file-pane .cm-activeLine')?.textContent ?? ''")) === 'int main(void) {',
    );
    await app.screenshot(shot('files'));
  });
});
