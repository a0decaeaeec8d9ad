// The workbench on a Wayland desktop: Debian's weston, GDK_BACKEND=wayland and no DISPLAY, driven
// through WebKitWebDriver as under Xvfb. A representative set of what a person does first, not
// every scenario again: the first-start question with nothing over it and the pet only after the
// answer, a window that fits below the panels and a reset that says what the desktop did, the
// Voice page saying what this session allows, a terminal with typing, a dialog, an editor, the
// Browser window, a reload, and the clipboard both ways (that needs a seat: weston nested in
// Xvfb). GTK asserts nothing on the way, with a seat or without one.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { App, BUILD_DIR, sharedDesktop, skipReason, waitFor, Weston, withApp } from './harness';

const skip = skipReason() ?? (['weston', 'wl-copy'].some((tool) => spawnSync('which', [tool]).status !== 0) ? 'weston or wl-clipboard is not installed' : null);
const weston = sharedDesktop(skip, () => Weston.start());
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);

// What GTK, GDK and WebKit asserted or warned about in the application's process. (A web process
// of WebKit's own asks a seatless display for its keyboard once, out of the application's reach.)
const complaints = (app: App) => app.log.split('\n').filter((line) => /^\(tarnlex:\d+\): .*-(CRITICAL|WARNING) \*\*/.test(line));

// The work area the core gives a Wayland window: the monitor (1400x900) less the panels' margin.
const WORK = { width: 1304, height: 804 };

test('wayland: the first-start question has nothing over it, the pet comes after the answer and rests in the status bar, the window fits below the panels', { skip: skip ?? false }, async () => {
  await withApp(weston(), { askClaudeChanges: true }, async (app) => {
    const question = { role: 'dialog', name: "Change Claude Code's settings for Tarnlex?" };
    await app.byRole(question.role, question.name);
    assert.deepEqual((await app.windowHandles()).length, 1, 'no pet window while the question is open');
    assert.equal(await app.hasRole('button', 'Show the desktop pet'), false);
    await app.screenshot(shot('wayland-first-start'));

    await app.clickRole('button', 'Allow these changes', question);
    // Wayland lets no client place its windows, so the pet cannot be kept off the work: it waits.
    await app.byRole('button', 'Show the desktop pet', { role: 'status', name: 'Status bar' });
    assert.equal((await app.windowHandles()).length, 1);
    const size = await app.script<[number, number]>('return [window.innerWidth, window.innerHeight]');
    assert.ok(size[0] <= WORK.width && size[1] <= WORK.height, `the window ${size.join('x')} fits the work area`);
    // The status bar, the window's last row, is on screen.
    assert.equal(await app.script<boolean>("const r = document.querySelector('.statusbar').getBoundingClientRect(); return r.bottom <= window.innerHeight && r.height > 0"), true);
    await app.screenshot(shot('wayland-workbench-pet-resting'));

    // Asked for, it comes, drawn whole in a window of its own.
    const pet = await app.showPet();
    await app.switchToWindow(pet);
    await waitFor('the pet page', () => app.script<boolean>("return document.body.dataset.ready === 'true'"));
    assert.equal(await app.script<string>('return getComputedStyle(document.body).backgroundColor'), 'rgba(0, 0, 0, 0)');
    await app.screenshot(shot('wayland-pet-window'));
    assert.deepEqual(complaints(app), []);
  });
});

test('wayland: the Voice page says before anything is typed that there are no global keys; "Reset the window size" gives the size the desktop applied and claims no centring', { skip: skip ?? false }, async () => {
  await withApp(weston(), {}, async (app) => {
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Voice input', { role: 'navigation', name: 'Settings groups' });
    const note = await app.byRole('note', 'What this desktop session allows');
    const text = await app.script<string>('return arguments[0].textContent', { 'element-6066-11e4-a52e-4f735466cecf': note });
    assert.match(text, /gives applications no global keys.*🎤 button/);
    assert.match(text, /lets no application type into other windows/);
    await app.script("document.querySelector('.session-limits').closest('section').scrollIntoView({ block: 'start' }); return true");
    await app.screenshot(shot('wayland-voice-shortcuts'));

    await app.clickRole('button', 'General', { role: 'navigation', name: 'Settings groups' });
    await app.setWindowSize(1000, 700);
    await waitFor('the smaller window', async () => (await app.script<number>('return window.innerWidth')) === 1000);
    await app.clickRole('button', 'Reset the window size');
    const said = await app.waitMessage('the size said', (m) => m.startsWith('The window is back to'));
    assert.equal(said, `The window is back to ${WORK.width} × ${WORK.height}; this desktop decides where it stands`);
    assert.deepEqual(await app.script<number[]>('return [window.innerWidth, window.innerHeight]'), [WORK.width, WORK.height]);
    await app.screenshot(shot('wayland-window-reset'));
    assert.deepEqual(complaints(app), []);
  });
});

test('wayland: a shell with typing, the new-terminal dialog, a file edited and saved, the Browser window fitted to the screen, a reload that keeps the terminal', { skip: skip ?? false }, async () => {
  const server = createServer((_req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>Wayland page</title><h1>Hello</h1>');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const url = `http://127.0.0.1:${(server.address() as { port: number }).port}/`;
  try {
    await withApp(weston(), { ptyHost: true }, async (app) => {
      const project = join(app.home, 'proj');
      await app.script("localStorage.setItem('tarnlex.projectPath', arguments[0]); return true", project);
      await app.reload();
      await app.waitReady();
      await app.clickRole('tab', 'Terminals');
      await app.clickRole('button', 'New shell terminal');
      await app.waitScreen('a prompt', (s) => /[$#] *$/m.test(s));
      await app.typeInTerminal('echo typed-$((6*7))\uE007');
      await app.waitScreen('the typed line run', (s) => /^typed-42$/m.test(s));

      await app.keys('\uE009\uE008t\uE000');
      const dialog = { role: 'dialog', name: 'New agent terminal' };
      await app.byRole(dialog.role, dialog.name);
      await app.keys('\uE00C');
      await waitFor('the dialog closed', async () => !(await app.hasRole(dialog.role, dialog.name)));

      // The file editor: typed into at a person's pace and saved.
      await app.clickRole('tab', 'Files');
      await app.clickRole('option', 'notes.txt', { role: 'listbox', name: 'Project files' });
      await app.typeRole('textbox', 'File contents', '\uE009a\uE000\uE003typed on wayland\uE007');
      await app.clickRole('button', 'Save');
      await waitFor('the typed file on disk', async () => readFileSync(join(project, 'notes.txt'), 'utf8') === 'typed on wayland\n');

      const main = await app.windowHandle();
      await app.clickRole('tab', 'Browser');
      await app.typeRole('textbox', 'Address', `${url}\uE007`, { role: 'toolbar', name: 'Browser toolbar' });
      await app.byRole('tab', 'Wayland page', { role: 'tablist', name: 'Browser tabs' });
      await app.byRole('note', 'Where pages show');
      await app.screenshot(shot('wayland-browser-view'));
      const host = (await app.windowHandles()).find((h) => h !== main)!;
      await app.switchToWindow(host);
      const size = await app.script<[number, number]>('return [window.outerWidth, window.outerHeight]');
      assert.ok(size[0] <= WORK.width && size[1] <= WORK.height, `the browser window ${size.join('x')} fits the work area`);
      await app.switchToWindow(main);

      await app.reload();
      await app.waitReady();
      await app.clickRole('tab', 'Terminals');
      await app.waitScreen('the terminal back after the reload', (s) => /^typed-42$/m.test(s));
      assert.deepEqual(complaints(app), []);
    }, () => ({ 'proj/notes.txt': 'first line\n' }));
  } finally {
    server.close();
  }
});

test('wayland with a seat: Ctrl+Shift+V pastes the Wayland clipboard into a shell, Ctrl+Shift+C copies its selection out, and it stays there while text is selected', { skip: skip ?? false }, async () => {
  const seated = await Weston.start({ seat: true });
  try {
    await withApp(seated, {}, async (app) => {
      await app.clickRole('tab', 'Terminals');
      await app.clickRole('button', 'New shell terminal');
      await app.waitScreen('a prompt', (s) => /[$#] *$/m.test(s));
      await app.paste('echo pasted-$((6*7))', 'ctrl+shift+v');
      await app.waitScreen('the pasted line at the prompt', (s) => s.includes('echo pasted-$((6*7))'));
      await app.keys('\uE007');
      await app.waitScreen('its output', (s) => /^pasted-42$/m.test(s));

      // The terminal's output, selected by a double click on it and copied as in a Linux terminal,
      // reaches other programs.
      const at = await app.script<{ x: number; y: number }>(
        `const row = Array.from(document.querySelectorAll('.terminal-host:not([hidden]) .xterm-rows > div')).find((r) => r.textContent.trim() === 'pasted-42');
         const r = row.getBoundingClientRect(); return { x: Math.round(r.left + 12), y: Math.round(r.top + r.height / 2) };`,
      );
      await app.doubleClickAt(at.x, at.y);
      await app.keys('\uE009\uE008c\uE000');
      const read = () => promisify(execFile)('wl-paste', ['--no-newline'], { env: { ...process.env, ...seated.env }, timeout: 5000 }).then((r) => r.stdout, () => '');
      await waitFor('the selection on the Wayland clipboard', async () => (await read()).includes('pasted-42'));

      // The selection a middle click pastes, which the terminal writes once a selection settles
      // (on a loaded machine after the copy), leaves the copy on the clipboard, and so does a later
      // one: this compositor keeps no such selection for other programs, so it stays the workbench's own.
      const selection = () => app.script<string>("return window.tarnlex.invoke('read_primary_selection_text')");
      // What another program pastes now; wl-paste is asked again only when it did not answer.
      const pasted = async () =>
        (await waitFor('wl-paste to answer', () => promisify(execFile)('wl-paste', ['--no-newline'], { env: { ...process.env, ...seated.env }, timeout: 5000 }).then((r) => ({ text: r.stdout }), () => null))).text;
      await waitFor('the settled selection for a middle click', async () => (await selection()) === 'pasted-42');
      assert.equal(await pasted(), 'pasted-42');

      // A word of the page double-clicked becomes the selection a middle click pastes (selected
      // again should the terminal's own late write of its selection take that back), and other
      // programs still paste the copy; as they do after a selection the workbench writes itself.
      const word = await app.script<{ x: number; y: number }>(
        `const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
         let node; while ((node = walk.nextNode()) && !node.data.includes('memories'));
         const range = document.createRange(), at = node.data.indexOf('memories');
         range.setStart(node, at); range.setEnd(node, at + 'memories'.length);
         const r = range.getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      );
      await waitFor('the selected word for a middle click', async () => {
        await app.doubleClickAt(word.x, word.y);
        return waitFor('the word as the selection', async () => (await selection()) === 'memories', 5000).catch(() => false);
      });
      assert.equal(await pasted(), 'pasted-42');
      await app.script("return window.tarnlex.invoke('write_primary_selection_text', { text: 'selected-later' })");
      assert.equal(await pasted(), 'pasted-42');
      assert.deepEqual(complaints(app), []);
    });
  } finally {
    await seated.stop();
  }
});
