// The new-terminal dialog, the dashboard and folders in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { claudePath } from './fixtures';
import { App, BUILD_DIR, ensureTools, runSync, sharedXvfb, skipReason, spawnOwned, stopChild, waitFor, withApp as runApp, type AppOptions } from './harness';
import { CLAUDE_ID, FORK_ID, sessionFiles } from './views-shared';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

test('new-terminal dialog: "resume" offers the folder\'s sessions by title, refuses an id the tool does not hold there, and names the tab after the session', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  await withApp({ toolsOnPath: true }, sessionFiles, async (app) => {
    await app.clickRole('tab', 'Terminals');
    await app.clickRole('button', 'Start Claude Code in a terminal');
    const dialog = { role: 'dialog', name: 'New agent terminal' };
    await app.clearRole('textbox', 'Project folder', dialog);
    await app.typeRole('textbox', 'Project folder', join(app.home, 'proj'), dialog);
    await app.script("const s = Array.from(document.querySelectorAll('dialog select')).find((x) => x.closest('label')?.textContent.includes('Mode')); s.value = 'resume'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
    await app.typeRole('textbox', 'Session id', 'not-a-session-of-this-folder', dialog);
    await app.clickRole('button', 'Start', dialog);
    await app.byRole('alert', 'This tool holds no session not-a-session-of-this-folder for this folder', dialog);
    const offered = () => app.script<string[]>("const s = Array.from(document.querySelectorAll('dialog select')).find((x) => x.closest('label')?.textContent.includes('Session of this folder')); return s ? Array.from(s.options).map((o) => o.value) : []");
    await waitFor('the folder\'s sessions offered', async () => (await offered()).includes(CLAUDE_ID));
    await app.script("const s = Array.from(document.querySelectorAll('dialog select')).find((x) => x.closest('label')?.textContent.includes('Session of this folder')); s.value = arguments[0]; s.dispatchEvent(new Event('change', {bubbles: true})); return true", CLAUDE_ID);
    await waitFor('the picked id in the field', async () => (await app.script<string>("return Array.from(document.querySelectorAll('dialog input')).find((x) => x.closest('label')?.textContent.includes('Session id')).value")) === CLAUDE_ID);
    await app.screenshot(shot('spawn-resume'));
    await app.clickRole('button', 'Start', dialog);
    await waitFor('the tab named after the session', () => app.script<boolean>("return Array.from(document.querySelectorAll('[role=tab][data-pid]')).some((x) => x.textContent.includes('Claude Code · Refactor the parser module'))"), 60000);

    // A forked conversation resumes at its newest branch: before Claude Code starts, the
    // transcript's resume pointer is put on that branch's last message.
    await app.clickRole('button', 'Start Claude Code in a terminal');
    await app.clearRole('textbox', 'Project folder', dialog);
    await app.typeRole('textbox', 'Project folder', join(app.home, 'proj'), dialog);
    await app.script("const s = Array.from(document.querySelectorAll('dialog select')).find((x) => x.closest('label')?.textContent.includes('Mode')); s.value = 'resume'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
    await app.typeRole('textbox', 'Session id', FORK_ID, dialog);
    await app.clickRole('button', 'Start', dialog);
    const pointers = await waitFor('the pointer on the newest branch', async () => {
      const lines = readFileSync(join(app.home, claudePath(join(app.home, 'proj'), FORK_ID)), 'utf8').split('\n').filter((l) => l.includes('"type":"last-prompt"'));
      return lines.length > 0 ? lines.map((l) => JSON.parse(l) as { leafUuid: string; lastPrompt: string }) : null;
    }, 60000);
    assert.deepEqual([pointers[0].leafUuid, pointers[0].lastPrompt], ['f-a2b', 'branch B question']);
  });
});

// An agent terminal the user starts is a session: the dashboard counts it, and an ended one is
// no longer active.
test('dashboard: agent terminals the user starts are sessions, counted today and active until they end', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-dashboard-'));
  const bin = join(root, 'bin');
  const project = join(root, 'proj');
  mkdirSync(bin);
  mkdirSync(project);
  // Set up for Claude Code and Codex before: the new-terminal dialog says so.
  writeFileSync(join(project, 'CLAUDE.md'), '# proj\n');
  writeFileSync(join(project, 'AGENTS.md'), '# proj\n');
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0;; esac\necho "proxy=${HTTPS_PROXY:-none}"\necho "stub agent ready"\nread line\necho "leaving on $line"\n');
  chmodSync(join(bin, 'claude'), 0o755);
  const card = (app: App, name: string) => app.script<string>(`return document.querySelector('[role=group][aria-label="${name}"] .value')?.textContent ?? ''`);
  try {
    // Started with a proxy of its own environment, which the settings page names.
    await withApp({ env: { PATH: `${bin}:${process.env.PATH}`, HTTPS_PROXY: 'http://127.0.0.1:9', NO_PROXY: '127.0.0.1,localhost' } }, () => ({}), async (app) => {
      // The network proxy, switched on for Claude Code: its terminals get the proxy variables
      // in place of the inherited ones.
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Network proxy');
      await app.byRole('note', 'Proxy from the environment');
      await app.typeRole('textbox', 'Proxy host', '127.0.0.1');
      await app.clickRole('button', 'Save Proxy host');
      await app.typeRole('textbox', 'Proxy port', '3128');
      await app.clickRole('button', 'Save Proxy port');
      await app.clickRole('checkbox', 'Claude Code');
      await waitFor('the proxy and its switch stored', async () => {
        const s = await app.script<Record<string, string>>("return window.tarnlex.invoke('get_all_settings', {})");
        return s['network.proxyHost'] === '127.0.0.1' && s['network.proxyPort'] === '3128' && s['network.proxy.claude-code'] === 'true';
      });
      await app.clickRole('tab', 'Terminals');
      const dialog = { role: 'dialog', name: 'New agent terminal' };
      for (const n of [1, 2]) {
        await app.clickRole('button', 'Start Claude Code in a terminal');
        // The second time the dialog opens on the folder of the first.
        if (n === 2) {
          await app.byRole('note', 'Tools set up in this folder', dialog);
          assert.equal(await app.script<string>('return document.querySelector(\'[aria-label="Tools set up in this folder"]\').textContent'), 'This folder is set up for Claude Code, Codex');
        }
        await app.clearRole('textbox', 'Project folder', dialog);
        await app.typeRole('textbox', 'Project folder', `${project}\uE007`, dialog);
        await app.waitScreen(`agent ${n} waiting behind the proxy`, (text) => text.includes('proxy=http://127.0.0.1:3128') && text.includes('stub agent ready'));
        await waitFor(`session ${n} recorded`, async () => (await app.script<unknown[]>("return window.tarnlex.invoke('list_sessions', {})")).length === n);
      }
      const rows = await app.script<{ provider_id: string; status: string; project_path: string }[]>("return window.tarnlex.invoke('list_sessions', {})");
      assert.deepEqual(rows.map((r) => [r.provider_id, r.status, r.project_path]), [['claude-code', 'active', project], ['claude-code', 'active', project]]);
      await app.clickRole('tab', 'Dashboard');
      await waitFor('today counted', async () => (await card(app, 'Sessions today')) === '2');
      assert.equal(await card(app, 'Active sessions'), '2');
      assert.equal(await card(app, 'Days in a row'), '1');
      await app.screenshot(shot('dashboard-counted'));

      // The second agent ends: it is no longer active, and still counted today.
      await app.clickRole('tab', 'Terminals');
      await app.typeInTerminal('bye\uE007');
      await app.waitScreen('the agent leaving', (text) => text.includes('leaving on bye'));
      await app.clickRole('tab', 'Dashboard');
      await waitFor('one active left', async () => (await card(app, 'Active sessions')) === '1');
      assert.equal(await card(app, 'Sessions today'), '2');

      // A new official login of Claude Code starts the tool in a terminal, through the login's
      // proxy as the person chooses: ticked at first (the tool's switch is on), then unticked.
      await app.clickRole('tab', 'Agents');
      await app.clickRole('button', 'Claude Code', { role: 'navigation', name: 'Agent tools' });
      await app.clickRole('tab', 'Account', { role: 'tablist', name: 'Sections of Claude Code' });
      await app.clickRole('button', 'Start a new login');
      const through = () => app.script<boolean | null>("return Array.from(document.querySelectorAll('label.check')).find(l => l.textContent === 'Through the proxy')?.querySelector('input').checked ?? null");
      await waitFor('the proxy choice, ticked', async () => (await through()) === true);
      await app.clickRole('checkbox', 'Through the proxy');
      await waitFor('the proxy choice unticked', async () => (await through()) === false);
      await app.clickRole('button', 'Log in in a terminal');
      await app.clickRole('tab', 'Terminals');
      const direct = await app.waitScreen('the login going direct', (text) => text.includes('stub agent ready'));
      assert.ok(!direct.includes('127.0.0.1:3128'), direct);
      await app.clickRole('tab', 'Agents');
      await app.clickRole('checkbox', 'Through the proxy');
      await app.screenshot(shot('agents-login-proxy'));
      await app.clickRole('button', 'Log in in a terminal');
      await app.clickRole('tab', 'Terminals');
      await app.waitScreen('the login behind the proxy', (text) => text.includes('proxy=http://127.0.0.1:3128') && text.includes('stub agent ready'));
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// Folders as people type them, in every folder field: "~" and "$HOME" name the home folder, and
// the desktop's folder chooser sits beside each field.
test('folders: "~/proj" in the project folder and the new-terminal dialog, and a folder picked in the desktop\'s chooser', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-folders-'));
  const bin = join(root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0;; esac\necho "agent in $(pwd)"\nexec cat\n');
  chmodSync(join(bin, 'claude'), 0o755);
  try {
    await withApp({ env: { PATH: `${bin}:${process.env.PATH}` } }, () => ({ 'proj/README.md': '# proj\n', 'other/notes.txt': 'notes\n', 'picked/notes.txt': 'notes\n' }), async (app) => {
      runSync('git', ['init', '-q', join(app.home, 'proj')]);
      // The git view's project folder as typed: "~/proj" is the repository, not "not a git repository".
      await app.clickRole('tab', 'Git');
      await app.clearRole('textbox', 'Project folder');
      await app.typeRole('textbox', 'Project folder', '~/proj\uE007');
      await waitFor('the folder expanded', async () => (await app.script<string>("return document.querySelector('input[aria-label=\"Project folder\"]').value")) === join(app.home, 'proj'));
      await app.byRole('listbox', 'Changed files');
      await app.byRole('option', 'README.md', { role: 'listbox', name: 'Changed files' });
      await app.screenshot(shot('git-home-folder'));

      // The new-terminal dialog: "$HOME/other" starts the agent in that folder.
      await app.clickRole('tab', 'Terminals');
      await app.clickRole('button', 'Start Claude Code in a terminal');
      const dialog = { role: 'dialog', name: 'New agent terminal' };
      await app.clearRole('textbox', 'Project folder', dialog);
      await app.typeRole('textbox', 'Project folder', '$HOME/other\uE007', dialog);
      await app.waitScreen('the agent in the expanded folder', (text) => text.includes(`agent in ${join(app.home, 'other')}`));

      // A folder that is not there yet: refused when the person declines to make it, made and
      // started in when they agree.
      const fresh = join(app.home, 'fresh', 'deep');
      const question = { role: 'dialog', name: `${fresh} does not exist. Create the folder?` };
      for (const make of [false, true]) {
        await app.clickRole('button', 'Start Claude Code in a terminal');
        await app.clearRole('textbox', 'Project folder', dialog);
        await app.typeRole('textbox', 'Project folder', '~/fresh/deep\uE007', dialog);
        await app.byRole('button', 'Create the folder', question);
        if (make) await app.screenshot(shot('spawn-create-folder'));
        await app.clickRole('button', make ? 'Create the folder' : 'Cancel', question);
        if (make) break;
        await app.byRole('alert', `${fresh} does not exist`, dialog);
        assert.ok(!existsSync(fresh), 'nothing made on a no');
        await app.clickRole('button', 'Cancel', dialog);
      }
      await app.waitScreen('the agent in the new folder', (text) => text.includes(`agent in ${fresh}`));
      assert.ok(statSync(fresh).isDirectory());

      // The chooser beside the field: the desktop's own dialog, answered by keys as a person would.
      await app.clickRole('button', 'Start Claude Code in a terminal');
      await app.clickRole('button', 'Choose Project folder', dialog);
      // A folder without folders in it: once the chooser has moved into it, Enter can pick
      // nothing but the folder itself (in proj it picked the .git the git step made).
      await app.chooseFolderInDesktopChooser('Project folder', join(app.home, 'picked'));
      await waitFor('the folder picked', async () =>
        (await app.script<string>("return document.querySelector('dialog .folder-field input')?.value ?? ''")) === join(app.home, 'picked'));
      await app.screenshot(shot('spawn-folder-chosen'));
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// The desktop's screen saver on a private session bus, as a locked or blanked session tells it:
// while the display is off, a resize nobody sees leaves the terminal and its program at their
// size; once the display is back, the terminal is fitted to the window and the program told.
test('terminal: its size is held while the display is off and fitted again once it is back', { skip: skip ?? false }, async () => {
  const bus = spawnOwned('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    let said = '';
    bus.stdout!.on('data', (d: Buffer) => (said += d.toString()));
    const address = await waitFor('the bus address', async () => (said.includes('\n') ? said.trim() : null));
    const screenSaver = (active: boolean) =>
      // As a client of the bus (with --address, gdbus sends before its hello, which the bus drops).
      runSync('gdbus', ['emit', '--session', '--object-path', '/org/freedesktop/ScreenSaver', '--signal', 'org.freedesktop.ScreenSaver.ActiveChanged', String(active)], {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
      });
    await withApp({ env: { DBUS_SESSION_BUS_ADDRESS: address } }, () => ({}), async (app) => {
      await app.clickRole('button', 'New shell terminal');
      await app.waitScreen('the shell prompt', (text) => /[$#]\s*$/m.test(text));
      const size = () => app.script<string>("return document.querySelector('.terminal-host:not([hidden])').dataset.size || ''");
      const before = await waitFor('the terminal fitted', async () => (await size()) || null);
      const [cols, rows] = before.split('x');
      const sttySays = (r: string, c: string) => app.waitScreen(`stty size to say ${r} ${c}`, (text) => text.split('\n').filter((l) => l.trim() === `${r} ${c}`).length === 1);
      // The core tells the page what it heard; a signal sent before it listens is sent again.
      const startupLog = join(app.dir, 'logs', 'tarnlex-startup.log');
      const heardOff = () => (existsSync(startupLog) ? readFileSync(startupLog, 'utf8').split('\n').filter((l) => l.includes('[power_monitor] display_state off')).length : 0);
      await waitFor('the display off, as the core heard it', async () => {
        if (heardOff() > 0) return true;
        screenSaver(true);
        return false;
      });
      const width = await app.script<number>('return innerWidth');
      await app.setWindowSize(900, 600);
      await waitFor('the page at its new width', async () => (await app.script<number>('return innerWidth')) !== width);
      // Two frames later every observer of the resize has run.
      await app.script("window.__framesAfterResize = 0; requestAnimationFrame(() => requestAnimationFrame(() => (window.__framesAfterResize = 2))); return true");
      await waitFor('two frames after the resize', async () => (await app.script<number>('return window.__framesAfterResize')) === 2);
      assert.equal(await size(), before, 'the terminal kept its size while the display is off');
      await app.typeInTerminal('stty size\uE007');
      await sttySays(rows!, cols!);

      screenSaver(false);
      const after = await waitFor('the terminal fitted once the display is back', async () => {
        const now = await size();
        return now && now !== before ? now : null;
      });
      const [newCols, newRows] = after.split('x');
      await app.typeInTerminal('clear; stty size\uE007');
      await sttySays(newRows!, newCols!);
    });
  } finally {
    await stopChild(bus);
  }
});

// Started as `make run` starts it: two agent terminals are two active sessions, and they still
// are once the application has restarted and found them again in the PTY host (its start closes
// the rows the run before left active).
test('dashboard: two agent terminals under the watchdog start are active sessions, and still are after the application restarts', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-dashboard-restart-'));
  const bin = join(root, 'bin');
  const project = join(root, 'proj');
  mkdirSync(bin);
  mkdirSync(project);
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0;; esac\necho "stub agent ready"\nexec cat\n');
  chmodSync(join(bin, 'claude'), 0o755);
  const card = (app: App, name: string) => app.script<string>(`return document.querySelector('[role=group][aria-label="${name}"] .value')?.textContent ?? ''`);
  const agentTabs = (app: App) => app.script<number>("return Array.from(document.querySelectorAll('[role=tab][data-pid]')).filter((x) => x.textContent.includes('Claude Code · proj')).length");
  try {
    await withApp({ watchdog: true, env: { PATH: `${bin}:${process.env.PATH}` } }, () => ({}), async (app) => {
      await app.clickRole('tab', 'Terminals');
      const dialog = { role: 'dialog', name: 'New agent terminal' };
      for (const n of [1, 2]) {
        await app.clickRole('button', 'Start Claude Code in a terminal');
        await app.clearRole('textbox', 'Project folder', dialog);
        await app.typeRole('textbox', 'Project folder', `${project}\uE007`, dialog);
        await waitFor(`agent ${n} started`, async () => (await agentTabs(app)) === n);
        await app.waitScreen(`agent ${n} waiting`, (text) => text.includes('stub agent ready'));
      }
      await app.clickRole('tab', 'Dashboard');
      await waitFor('two active sessions', async () => (await card(app, 'Active sessions')) === '2');

      // The watchdog runs the application anew in a process of its own.
      const before = app.applicationPid();
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Restart the application');
      // The click may go unanswered: the run it was sent to ends.
      await app.clickRole('button', 'Restart the application', { role: 'dialog', name: 'Restart the application now?' }).catch(() => undefined);
      await waitFor('the new run', async () => ![null, before].includes(app.applicationPid()), 60000);
      await app.reattach();
      await app.waitReady();
      await app.clickRole('tab', 'Terminals');
      await waitFor('both agents found again', async () => (await agentTabs(app)) === 2);
      await app.clickRole('tab', 'Dashboard');
      await waitFor('still two active sessions', async () => (await card(app, 'Active sessions')) === '2');
      assert.equal(await card(app, 'Sessions today'), '2');
      // One day of data: the chart of sessions per day draws that day, its time axis spanning it
      // alone (not years beyond it).
      const perDay = await app.script<string[]>(`return Array.from(document.querySelectorAll('table[aria-label="Sessions per day"] tr')).map((r) => r.textContent)`);
      assert.equal(perDay.length, 1, perDay.join(', '));
      const today = perDay[0].slice(0, 10);
      assert.equal(perDay[0], `${today}2`);
      const axis = () => app.script<string>(`return document.querySelector('table[aria-label="Sessions per day"] caption')?.textContent ?? ''`);
      await waitFor('the axis drawn', async () => (await axis()) !== '');
      assert.equal(await axis(), `The time axis runs from ${today} to ${today}`);
      await app.screenshot(shot('dashboard-after-restart'));
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
