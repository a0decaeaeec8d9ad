// The workspace views in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, freePort, runSync, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';
import { pointAtTerminalText, useProject } from './views-shared';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

// What the stand-in desktop handler is registered for in the opener scenario.
const HANDLED = ['x-scheme-handler/http', 'x-scheme-handler/https', 'text/plain', 'inode/directory', 'application/octet-stream'];

// The desktop's handlers are a stand-in program registered for web links, text files and
// folders in the App's own XDG folders; it writes down what it was asked to open.
test('opener: a file, a folder and a link printed in a shell open with the desktop\'s handlers', { skip: skip ?? false }, async () => {
  const files = (home: string) => ({
    'proj/notes.txt': 'notes\n',
    'proj/sub/inner.txt': 'inner\n',
    'stand-in': '#!/bin/sh\nprintf \'%s\\n\' "$@" >> "$HOME/opened.txt"\n',
    // XDG_DATA_HOME and XDG_CONFIG_HOME are the App's "data" and "config", beside HOME.
    '../data/applications/stand-in.desktop': `[Desktop Entry]\nType=Application\nName=Stand-in\nExec=${join(home, 'stand-in')} %u\nMimeType=${HANDLED.join(';')};\n`,
    '../config/mimeapps.list': `[Default Applications]\n${HANDLED.map((t) => `${t}=stand-in.desktop`).join('\n')}\n`,
  });
  await withApp({}, files, async (app) => {
    chmodSync(join(app.home, 'stand-in'), 0o755);
    const opened = () => (existsSync(join(app.home, 'opened.txt')) ? readFileSync(join(app.home, 'opened.txt'), 'utf8').split('\n').filter(Boolean) : []);
    const proj = join(app.home, 'proj');
    await app.script("localStorage.setItem('tarnlex.projectPath', arguments[0]); return true", proj);
    await app.reload();
    await app.waitReady();
    const tree = { role: 'listbox', name: 'Project files' };

    // A file with the program registered for its type, then shown in its folder: with no file
    // manager on the session bus, the folder itself opens.
    await app.clickRole('tab', 'Files');
    await app.clickRole('option', 'notes.txt', tree);
    await app.clickRole('button', 'Open with the default program');
    await waitFor('the file handed to its program', async () => opened().some((l) => l.endsWith('/proj/notes.txt')));
    await app.clickRole('button', 'Show in the file manager');
    await waitFor('its folder opened', async () => opened().some((l) => /\/proj\/?$/.test(l)));
    // A folder chosen in the tree opens in the file manager.
    await app.clickRole('option', 'sub', tree);
    await app.clickRole('button', 'Open the selected file or folder with the system (the project folder when nothing is selected)');
    await waitFor('the folder opened', async () => opened().some((l) => /\/proj\/sub\/?$/.test(l)));

    // A web address printed in a shell is a link to the system browser.
    await app.clickRole('tab', 'Terminals');
    await app.clickRole('button', 'New shell terminal');
    await app.typeInTerminal("printf 'docs %s\\n' https://example.invalid/guide\n");
    await app.waitScreen('the printed address', (s) => s.split('\n').some((l) => l.startsWith('docs https://example.invalid/guide')));
    await pointAtTerminalText(app, 'docs https://', 10);
    await waitFor('the address to become a link', () => app.script<boolean>("return !!document.querySelector('.terminal-host:not([hidden]) .xterm-cursor-pointer')"));
    await app.pointerClick();
    await waitFor('the address handed to the browser', async () => opened().includes('https://example.invalid/guide'));
    await app.screenshot(shot('opener'));
  });
});

// Whether something accepts connections on the loopback port.
function portOpen(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

test('tasks: a dev script scanned, added, started in its terminal tab, stopped, a stray server on its port ended, a task made by hand moved first, all deleted; a Maven folder says how its goals run', { skip: skip ?? false }, async () => {
  const port = await freePort();
  const server = "const http = require('http');\nconst port = Number(process.argv[process.argv.indexOf('--port') + 1]);\nhttp.createServer((q, r) => r.end('ok')).listen(port, '127.0.0.1', () => console.log('demo server ready on ' + port));\n";
  const files = () => ({
    'proj/package.json': JSON.stringify({ name: 'demo', private: true, scripts: { dev: `node server.js --port ${port}`, build: 'echo built' } }),
    'proj/server.js': server,
    'mvnproj/pom.xml':
      '<project><modelVersion>4.0.0</modelVersion><groupId>t</groupId><artifactId>demo-api</artifactId><version>1.2.0</version>' +
      '<profiles><profile><id>dev</id></profile><profile><id>prod</id></profile></profiles></project>\n',
  });
  const strays: ChildProcess[] = [];
  try {
    await withApp({}, files, async (app) => {
      const proj = join(app.home, 'proj');
      await useProject(app, proj);
      const table = { role: 'table', name: 'Project tasks' };
      const state = () => app.script<string>("return document.querySelector('[aria-label=\"State of npm dev\"]')?.textContent ?? ''");
      const portText = () => app.script<string>("return document.querySelector('tr[data-task=\"npm dev\"] .task-port')?.textContent ?? ''");

      // The scan proposes both scripts; only the dev server is kept.
      await app.clickRole('tab', 'Tasks');
      await app.clickRole('button', 'Scan');
      const proposals = { role: 'list', name: 'Proposed tasks' };
      await app.byRole('checkbox', 'npm dev', proposals);
      await app.clickRole('checkbox', 'npm build', proposals);
      await app.clickRole('button', 'Add the chosen (1)');
      await app.byRole('row', 'npm dev', table);
      assert.equal(await app.hasRole('row', 'npm build', table), false, 'the unticked proposal is not added');
      await waitFor('the new task idle on a free port', async () => (await state()) === 'Idle' && (await portText()).includes(`:${port} free`));

      // Started, it runs in a terminal tab of its own: the banner, then the server's output.
      await app.clickRole('button', 'Start npm dev');
      await app.byRole('tab', '▶ npm dev');
      await app.waitScreen('the server output in the task tab', (s) => s.includes("▶ CMD : npm run 'dev'") && s.includes(`demo server ready on ${port}`), 60000);
      await app.clickRole('tab', 'Tasks');
      await waitFor('the task running with its port taken', async () => (await state()) === 'Running' && (await portText()).includes('listening'));
      await app.screenshot(shot('tasks'));

      // Stopped, the whole tree ends: the task is idle and the port free again.
      await app.clickRole('button', 'Stop npm dev');
      await waitFor('the task idle on a free port again', async () => (await state()) === 'Idle' && (await portText()).includes(`:${port} free`), 60000);
      assert.equal(await portOpen(port), false, 'nothing listens on the port any more');

      // A server the workbench did not start takes the port: the task shows it, and the user ends it.
      const stray = spawn(process.execPath, [join(proj, 'server.js'), '--port', String(port)], { stdio: 'ignore' });
      strays.push(stray);
      await waitFor('the stray server listening', () => portOpen(port));
      await waitFor('the task showing its port busy', async () => (await state()) === 'Port busy');
      await app.clickRole('button', `Free port ${port}`);
      await app.clickRole('button', 'Free the port', { role: 'dialog', name: { re: `port ${port}` } });
      await waitFor('the stray server ended', async () => stray.exitCode !== null || stray.signalCode !== null);
      await waitFor('the task idle again', async () => (await state()) === 'Idle');

      // A task made by hand, with a port the form refuses first, goes to the top; then all go.
      const names = () => app.script<string[]>("return Array.from(document.querySelectorAll('tr.task-row')).map((r) => r.dataset.task)");
      await app.clickRole('button', 'New task');
      const form = { role: 'dialog', name: 'New task' };
      await app.typeRole('textbox', 'Name', 'hello', form);
      await app.typeRole('textbox', 'Command', 'echo hello', form);
      await app.typeRole('textbox', 'Port', '70000', form);
      await app.clickRole('button', 'Save', form);
      await app.byRole('alert', 'The port is a whole number from 1 to 65535');
      await app.typeRole('textbox', 'Port', '\uE003'.repeat(5), form);
      await app.clickRole('button', 'Save', form);
      await waitFor('the new task last', async () => JSON.stringify(await names()) === JSON.stringify(['npm dev', 'hello']));
      await app.clickRole('button', 'Move hello up');
      await waitFor('the new task first', async () => JSON.stringify(await names()) === JSON.stringify(['hello', 'npm dev']));

      // Every project's tasks: this one's two, in their order, under its folder.
      await app.clickRole('button', 'Tasks of every project');
      const everywhere = { role: 'list', name: `Tasks of ${proj}` };
      await app.byRole('listitem', 'hello', everywhere);
      assert.deepEqual(await app.script<string[]>('return Array.from(document.querySelectorAll(`[aria-label="Tasks of ${arguments[0]}"] li`)).map((li) => li.getAttribute("aria-label"))', proj), ['hello', 'npm dev']);
      await app.byRole('button', `Open ${proj}`);

      // Pinned, the project's tasks show in the Terminals panel too; folded there, they stay so.
      await app.clickRole('button', 'Pin to the Terminals panel');
      await app.clickRole('tab', 'Terminals');
      const pinned = { role: 'list', name: 'Project tasks' };
      await app.byRole('listitem', 'hello', pinned);
      await app.byRole('button', 'Start hello', pinned);
      await app.clickRole('button', 'Pinned tasks');
      await waitFor('the pinned list folded', async () => !(await app.hasRole('listitem', 'hello', pinned)));
      await app.reload();
      await app.waitReady();
      await waitFor('pinned and folded after a reload', () => app.script<boolean>("return document.querySelector('.pinned-tasks .fold')?.getAttribute('aria-expanded') === 'false'"));
      await app.clickRole('tab', 'Tasks');
      await app.clickRole('button', 'Delete all tasks');
      await app.clickRole('button', 'Delete all tasks', { role: 'dialog', name: { re: 'all 2 tasks' } });
      await waitFor('no task left', async () => (await names()).length === 0);

      // A Maven folder: the scan says what runs its goals, the wrapper once the folder has one.
      const mvnproj = join(app.home, 'mvnproj');
      await app.clearRole('textbox', 'Project folder');
      await app.typeRole('textbox', 'Project folder', `${mvnproj}\uE007`);
      await app.clickRole('button', 'Scan');
      await app.byRole('note', { re: '^Maven project demo-api 1\\.2\\.0: (its goals run with \\S*mvn|no mvn on PATH and no \\./mvnw in the folder: its goals will not start) · profiles dev, prod$' });
      writeFileSync(join(mvnproj, 'mvnw'), '#!/bin/sh\n', { mode: 0o755 });
      await app.clickRole('button', 'Scan');
      await app.byRole('note', 'Maven project demo-api 1.2.0: its goals run with its own wrapper ./mvnw · profiles dev, prod');
      await app.screenshot(shot('tasks-maven'));
    });
  } finally {
    for (const child of strays) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});

test('settings, health: memory and its level shown, a program of the test listed and force-closed, the self-check run and the bundle exported without secrets', { skip: skip ?? false }, async () => {
  // A program outside the application's tree: a copy of sleep under its own name, left by a
  // shell that exits at once (so init adopts it and it forms a group of its own). The name is this
  // run's own: the list is the machine's, and force-closing a program closes every process of
  // that name, another run's too.
  const scratch = mkdtempSync(join(tmpdir(), 'tarnlex-health-'));
  const name = `probe${process.pid}`;
  const probe = join(scratch, name);
  writeFileSync(probe, readFileSync('/bin/sleep'));
  chmodSync(probe, 0o755);
  const pid = Number(runSync('/bin/sh', ['-c', `"${probe}" 1000 >/dev/null 2>&1 & echo $!`]).trim());
  const alive = () => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
  try {
    await withApp({}, () => ({}), async (app) => {
      writeFileSync(join(app.dir, 'logs', 'agent.log'), 'request with Authorization: Bearer sk-ant-api03-SECRETSECRETSECRET\n');
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Health', { role: 'navigation', name: 'Settings groups' });
      const level = await waitFor('the pressure level', async () =>
        app.script<string>("return document.querySelector('dd[aria-label=\"Pressure level\"]')?.dataset.level ?? ''"),
      );
      assert.ok(['normal', 'severe', 'critical'].includes(level));
      const commit = await app.script<{ level: string; total_commit_mb: number }>("return window.tarnlex.invoke('get_commit_status', {})");
      assert.equal(commit.level, level, 'the page shows the core\'s level');

      await app.clearRole('textbox', 'At least (MiB)');
      await app.typeRole('textbox', 'At least (MiB)', '0');
      await app.clickRole('button', 'Refresh list');
      await app.byRole('button', `Force close ${name}`, { role: 'table', name: 'Programs holding memory' });
      const own = await app.script<string>("return document.querySelector('section[aria-label=\"Programs holding memory\"] .hint')?.textContent ?? ''");
      assert.match(own, /^Tarnlex itself: \d+ processes, \d+ MiB$/);
      await app.screenshot(shot('settings-health'));
      await app.clickRole('button', `Force close ${name}`);
      await app.clickRole('button', 'Force close', { role: 'dialog', name: `Force close ${name}?` });
      await waitFor('the program ended', async () => !alive());
      await waitFor('its row gone', async () =>
        !(await app.script<string>("return document.querySelector('[aria-label=\"Programs holding memory\"] table')?.textContent ?? ''")).includes(name),
      );

      await app.clickRole('button', 'Run self-check');
      await waitFor('the report', async () =>
        (await app.script<string>("return document.querySelector('[aria-label=\"Self-check report\"]')?.textContent ?? ''")).includes('linux'),
      );
      await app.byRole('table', 'Agent tools on the PATH');
      await app.script("document.querySelector('[aria-label=\"Self-check report\"]').scrollIntoView()");
      await app.screenshot(shot('settings-health-report'));

      const bundle = join(scratch, 'bundle.zip');
      await app.clickRole('button', 'Export diagnostic bundle');
      await app.saveInDesktopChooser('Export diagnostic bundle', bundle);
      await waitFor('the bundle written', async () => existsSync(bundle) && statSync(bundle).size > 22);
      const listing = JSON.parse(
        runSync('python3', ['-c', 'import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); print(json.dumps({n: z.read(n).decode() for n in z.namelist()}))', bundle], {
          encoding: 'utf8',
        }),
      ) as Record<string, string>;
      assert.ok(listing['diagnostic-report.txt'].startsWith('Tarnlex '), 'the report the page wrote');
      assert.ok('tarnlex-startup.log' in listing);
      assert.equal(listing['agent.log'], 'request with Authorization: [redacted] [redacted]\n');

      // The core's heartbeat line counts the page's heartbeats.
      const beats = await waitFor('a heartbeat line with the page\'s heartbeats', async () => {
        const log = readFileSync(join(app.dir, 'logs', 'tarnlex-startup.log'), 'utf8');
        const m = [...log.matchAll(/\[HEARTBEAT\] win=(\w+) uptime=\d+s fe_hb_count=(\d+) fe_hb_age=\d+s pty=/g)].pop();
        return m && Number(m[2]) > 0 ? m : null;
      }, 60000);
      assert.equal(beats[1], 'visible');
    });
  } finally {
    if (alive()) process.kill(pid, 'SIGKILL');
    rmSync(scratch, { recursive: true, force: true });
  }
});
