// The workbench's look and its companion: a preset background, and the desktop pet's packs,
// memories and window. A file of its own, so the views' scenarios keep within their time.

// This file's ctest groups (read by frontend/CMakeLists.txt): a scenario runs in each group whose
// pattern its title matches, one that matches none in the rest group.
// window-test-group pet_chat ^pet: its chat
// window-test-rest pictures

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { png } from './fixtures';
import { alive, App, BUILD_DIR, ensureTools, sharedXvfb, skipReason, spawnOwned, stopChild, waitFor, withApp as runApp, type AppOptions } from './harness';
import { streamingStub } from './stubs';
import { TrayHost, TRAY_PROBE } from './tray';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
// The windows of a process shown on the test's display.
function shownWindowsOf(pid: number): string[] {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { env: { ...process.env, DISPLAY: xvfb().display }, encoding: 'utf8', timeout: 10000 });
  return found.status === 0 ? found.stdout.split('\n').filter(Boolean) : [];
}
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

// A stand-in Claude Code under root/bin that says it is ready and then reads its input, and a
// project folder under root to start it in.
function stubAgent(root: string): { bin: string; project: string } {
  const bin = join(root, 'bin');
  const project = join(root, 'work', 'proj');
  mkdirSync(bin);
  mkdirSync(project, { recursive: true });
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0;; esac\necho "stub agent ready"\nexec cat\n');
  chmodSync(join(bin, 'claude'), 0o755);
  return { bin, project };
}

// Starts the stand-in from the Terminals view's button, in the project, as a person does.
async function startStubAgent(app: App, project: string): Promise<void> {
  await app.clickRole('tab', 'Terminals');
  // An earlier agent's screen says the same words: the new tab's own terminal is waited for first.
  const hosts = () => app.script<number>("return document.querySelectorAll('.terminal-host').length");
  const before = await hosts();
  await app.clickRole('button', 'Start Claude Code in a terminal');
  const dialog = { role: 'dialog', name: 'New agent terminal' };
  await app.clearRole('textbox', 'Project folder', dialog);
  await app.typeRole('textbox', 'Project folder', `${project}\uE007`, dialog);
  await waitFor('the new agent terminal', async () => (await hosts()) > before);
  await app.waitScreen('the agent waiting', (text) => text.includes('stub agent ready'));
}

test('background: a preset becomes the workbench background and leaves one file however often it is chosen; a chosen picture too', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Background', { role: 'navigation', name: 'Settings groups' });
    const shown = () => app.script<string>("return getComputedStyle(document.querySelector('.main')).backgroundImage");
    for (let i = 0; i < 2; i++) {
      await app.clickRole('button', 'Warm dawn', { role: 'group', name: 'Presets' });
      await waitFor('the preset behind the views', async () => (await shown()).includes('data:image/jpeg;base64,'));
    }
    const stored = await app.script<string[]>("return window.tarnlex.invoke('list_background_images', {})");
    assert.equal(stored.length, 1);
    assert.match(stored[0], /\/backgrounds\/preset_warm-dawn-[0-9a-f]{8}\.jpg$/);
    const jpeg = readFileSync(stored[0]);
    assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);
    await app.byRole('button', `Use ${stored[0].slice(stored[0].lastIndexOf('/') + 1)}`);
    await app.screenshot(shot('background-presets'));

    // A picture of the person's own, chosen in the file chooser: its very bytes are kept and shown.
    const own = join(app.home, 'Holiday.PNG');
    writeFileSync(own, png(32, 24, [40, 120, 200]));
    await app.clickRole('button', 'Choose a picture');
    await app.chooseFiles('Picture for the background', [own]);
    const kept = await waitFor('the picture kept', async () => {
      const now = await app.script<string[]>("return window.tarnlex.invoke('list_background_images', {})");
      return now.find((path) => /\/bg_\d+\.png$/.test(path)) ?? null;
    });
    assert.deepEqual(readFileSync(kept), readFileSync(own));
    await app.byRole('button', `Use ${kept.slice(kept.lastIndexOf('/') + 1)}`);
    await waitFor('the picture behind the views', async () => (await shown()).includes('data:image/png;base64,'));
    await app.screenshot(shot('background-own-picture'));
  });
});

// The pet never stands over the workbench: not while the first-start question is open, resting in
// the status bar while the window fills the screen, and in a corner clear of a smaller window; it
// speaks the language the workbench is switched to.
test('pet: not over the first-start question, resting while the window fills the screen, in a corner clear of a smaller window, in the language chosen while it is open', { skip: skip ?? false }, async () => {
  await withApp({ askClaudeChanges: true }, () => ({}), async (app) => {
    const question = { role: 'dialog', name: "Change Claude Code's settings for Tarnlex?" };
    await app.byRole(question.role, question.name);
    // A fresh HOME: Claude Code's folder is not even made while the question waits for an answer.
    assert.ok(!existsSync(join(app.home, '.claude')), 'nothing in ~/.claude before the answer');
    assert.equal((await app.windowHandles()).length, 1, 'no pet window while the question is open');
    assert.equal(await app.hasRole('button', 'Show the desktop pet'), false);
    await app.clickRole('button', 'Allow these changes', question);
    // 1400x880 on a 1400x900 screen leaves no corner clear of the window.
    await app.byRole('button', 'Show the desktop pet', { role: 'status', name: 'Status bar' });
    assert.equal((await app.windowHandles()).length, 1);

    const win = (op: string, args: Record<string, unknown> = {}) => app.script<unknown>(`return window.tarnlex.invoke('plugin:window|${op}', arguments[0])`, { label: 'main', ...args });
    await win('set_size', { value: { Logical: { width: 900, height: 600 } } });
    await win('set_position', { value: { Logical: { x: 0, y: 0 } } });
    await waitFor('the smaller window', async () => (await app.script<number>('return window.outerWidth')) === 900);
    await app.reload();
    await app.waitReady();
    const main = await app.windowHandle();
    await waitFor('the pet window', async () => (await app.windowHandles()).length === 2);
    assert.equal(await app.hasRole('button', 'Show the desktop pet'), false);
    const pet = await app.script<{ x: number; y: number }>("return window.tarnlex.invoke('plugin:window|outer_position', { label: 'desktop-pet' })");
    assert.ok(pet.x >= 900 || pet.y >= 600, `the pet at ${pet.x},${pet.y} is off the 900x600 window`);

    // The pet speaks the workbench's language, also after a switch while it is open.
    const petWindow = (await app.windowHandles()).find((h) => h !== main)!;
    await app.switchToWindow(petWindow);
    await app.byRole('button', 'Chat with the pet');
    await app.switchToWindow(main);
    // The activity bar's lower tabs are out of sight in the small window.
    await win('set_size', { value: { Logical: { width: 1400, height: 880 } } });
    await waitFor('the larger window', async () => (await app.script<number>('return window.outerWidth')) === 1400);
    await app.clickRole('tab', 'Settings');
    await app.byRole('combobox', 'Language');
    await app.script("const s = Array.from(document.querySelectorAll('select')).find(x => x.closest('label')?.textContent.startsWith('Language')); s.value = 'zh-CN'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
    await app.switchToWindow(petWindow);
    await app.byRole('button', '和桌宠聊天');
    await app.switchToWindow(main);
  });
});

test('pet: an imported .aipet is listed, worn and drawn in the pet window; a memory is kept', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    const file = join(app.home, 'Mochi.aipet');
    const picture = `data:image/png;base64,${png(40, 50, [250, 180, 200]).toString('base64')}`;
    writeFileSync(file, JSON.stringify({ manifest: { id: 'mochi', name: 'Mochi', author: 'tests', version: '2', base: 'base.png', size: { w: 120, h: 150 } }, assets: { 'base.png': picture } }));
    const main = await app.windowHandle();
    // The pet is on by default, drawn with its own figure while no pack is installed; the window
    // fills this screen, so the pet rests in the status bar until it is asked for.
    const pet = await app.showPet();
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Desktop pet', { role: 'navigation', name: 'Settings groups' });
    await app.clickRole('button', 'Import a character');
    await app.typeRole('textbox', { re: '^Path of a picture' }, file);
    await app.clickRole('button', 'OK', { role: 'dialog', name: { re: 'Import a character' } });
    await app.byRole('listitem', 'Mochi', { role: 'list', name: 'Characters' });
    const packs = await app.script<{ manifest: { id: string; name: string } }[]>("return window.tarnlex.invoke('pet_pack_list', {})");
    assert.equal(packs.length, 1);
    const id = packs[0].manifest.id;
    assert.match(id, /^custom-\d+$/);
    await app.clickRole('button', 'Wear Mochi');
    await waitFor('the pack worn', () => app.script<boolean>("return document.querySelector('[aria-label=\"Wear Mochi\"]')?.getAttribute('aria-pressed') === 'true'"));
    const config = await app.script<{ activePackId: string }>("return window.tarnlex.invoke('pet_get_config', {})");
    assert.equal(config.activePackId, id);

    await app.clickRole('button', 'Add a memory');
    await app.typeRole('textbox', { re: '^Memory' }, '  likes green tea  ');
    await app.clickRole('button', 'OK', { role: 'dialog', name: { re: 'Add a memory' } });
    await app.clickRole('button', 'Pin likes green tea');
    await app.byRole('button', 'Unpin likes green tea');
    assert.equal(await app.script<number>("return window.tarnlex.invoke('pet_memory_count', {})"), 1);
    await app.screenshot(shot('pet-settings'));

    await app.switchToWindow(pet);
    await waitFor('the pet wearing the pack', () => app.script<boolean>(`return document.body.dataset.pack === ${JSON.stringify(id)} && !!document.querySelector('img.pet-figure[alt="Mochi"]')`));
    assert.equal(await app.script<string>("return getComputedStyle(document.body).backgroundColor"), 'rgba(0, 0, 0, 0)');
    await app.screenshot(shot('pet-window'));
    await app.switchToWindow(main);

    // Hidden from the settings: the window goes.
    await app.clickRole('checkbox', 'Show the pet');
    await waitFor('the pet window closed', async () => (await app.windowHandles()).length === 1);
  });
});

test("pet: its chat keeps a fact, runs a pomodoro and asks Claude Code with the pet's memories, showing the command it suggests", { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  const scratch = mkdtempSync(join(tmpdir(), 'tarnlex-pet-'));
  const stub = await streamingStub(join(scratch, 'note.txt'));
  const env = {
    ANTHROPIC_BASE_URL: stub.url,
    ANTHROPIC_API_KEY: 'sk-ant-api03-stub-petpetpetpetpetpetPETS',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  };
  const log = (app: App) => app.script<string>('return document.querySelector(\'[aria-label="Conversation"]\')?.textContent ?? ""');
  try {
    await withApp({ toolsOnPath: true, env }, () => ({}), async (app) => {
      const main = await app.windowHandle();
      const pet = await app.showPet();
      await app.switchToWindow(pet);
      await waitFor('the pet page', () => app.script<boolean>("return document.body.dataset.ready === 'true'"));
      await app.clickRole('button', 'Chat with the pet');
      await app.typeRole('textbox', 'Say something to the pet', 'remember: likes oolong\uE007');
      await waitFor('the fact kept', async () => (await log(app)).includes("Got it, I'll remember: likes oolong"));

      await app.typeRole('textbox', 'Say something to the pet', 'pomodoro\uE007');
      await app.byRole('timer', 'Focus time left');
      assert.match(await app.script<string>("return document.querySelector('[role=timer]').textContent"), /^2[45]:\d\d$/);

      await app.typeRole('textbox', 'Say something to the pet', 'zq-command what should I run? I like short answers\uE007');
      await waitFor("Claude Code's answer in the pet's chat", async () => (await log(app)).includes('Run this:'), 90000);
      await app.byRole('button', 'Use npm test', { role: 'list', name: 'Conversation' });
      const prompt = stub.asked.find((q) => q.includes('zq-command'));
      assert.ok(prompt, 'the question reached the provider');
      assert.match(prompt, /You are Spirit, a small desktop pet/);
      // What it knows: the fact told, and the one said in passing within the question itself.
      assert.match(prompt, /What you remember about the user:\n(- .+\n)*- likes oolong\n/);
      assert.match(prompt, /What you remember about the user:\n(- .+\n)*- I like short answers\n/);
      await app.screenshot(shot('pet-chat'));
      // The fact told and one said in passing ("remember facts I mention" is on by default).
      await app.switchToWindow(main);
      const kept = await app.script<{ content: string; source: string }[]>("return window.tarnlex.invoke('pet_memory_list', {})");
      assert.deepEqual(kept.map((m) => [m.content, m.source]).sort(), [['I like short answers', 'auto'], ['likes oolong', 'chat']]);

      // An accessory chosen in the settings is worn in the pet's window; one above today's
      // closeness (the day's bonus, 5) cannot be chosen.
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Desktop pet', { role: 'navigation', name: 'Settings groups' });
      await app.byRole('combobox', 'Head');
      assert.equal(await app.script<boolean>("return document.querySelector('option[value=crown]').disabled"), true);
      await app.script("const s = Array.from(document.querySelectorAll('select')).find(x => x.closest('label')?.textContent.startsWith('Head')); s.value = 'bow'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
      await waitFor('the bow kept', async () => (await app.script<{ equipped: Record<string, string> }>("return window.tarnlex.invoke('pet_get_config', {})")).equipped.head === 'bow');
      await app.script("document.querySelector('.pet-closeness').scrollIntoView({ block: 'start' }); return true");
      await app.screenshot(shot('pet-behaviour'));
      await app.switchToWindow(pet);
      await app.byRole('img', 'Bow');
    });
  } finally {
    stub.close();
    rmSync(scratch, { recursive: true, force: true });
  }
});

test("shell: a page asks the shell for the application's windows and the screen's monitors", { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    type Monitor = { size: { width: number; height: number }; position: { x: number; y: number }; scaleFactor: number };
    const ask = <T>(op: string, args: Record<string, unknown> = {}) =>
      app.script<T>(`return window.tarnlex.invoke('plugin:window|${op}', ${JSON.stringify(args)})`);
    assert.ok((await ask<string[]>('get_all_windows')).includes('main'));
    const monitors = await ask<Monitor[]>('available_monitors');
    assert.equal(monitors.length, 1);
    assert.deepEqual(monitors[0].size, { width: 1400, height: 900 });
    assert.deepEqual(await ask<Monitor | null>('monitor_from_point', { x: 700, y: 450 }), monitors[0]);
    assert.equal(await ask<Monitor | null>('monitor_from_point', { x: 1400, y: 450 }), null);
    assert.deepEqual(await ask<Monitor | null>('current_monitor', { label: 'main' }), monitors[0]);
    // Outside the catalogue: refused, not "not found".
    const refusal = await app.script<string>(
      "return window.tarnlex.invoke('plugin:window|center', { label: 'main' }).then(() => 'answered', (e) => String(e?.message ?? e))",
    );
    assert.match(refusal, /Command plugin:window\|center not allowed by ACL/);
  });
});

// The tray menu as a tray host reads it: the page fills the recent sessions and projects with
// the agents started, checks the tool last started, and a recent session's entry brings its tab
// to the front.
test('tray: the menu lists the session and project of an agent started, and its entry brings the tab to the front', { skip: skip ?? (existsSync(TRAY_PROBE) ? false : 'the tray probe is not built') }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-tray-'));
  const { bin, project } = stubAgent(root);
  const title = 'Claude Code · proj';
  // The page fills the menu a moment after the session is recorded: a read before that misses
  // the entry, and the next one is tried.
  const tray = new TrayHost(root);
  await tray.start(Array.from({ length: 10 }, () => title));
  try {
    await withApp({ env: { PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: tray.address } }, () => ({}), async (app) => {
      await waitFor('the tray icon registered', async () => tray.lines().some((l) => 'registered' in l));
      await startStubAgent(app, project);
      await app.clickRole('button', 'New shell terminal');
      await waitFor('the shell in front', async () => (await app.script<string>("return document.querySelector('.tabbar [role=tab][aria-selected=true]')?.textContent ?? ''")).includes('Shell'));

      let read: { menu: Record<string, unknown>; clicked: boolean } | null = null;
      for (let i = 0; i < 10 && !read?.clicked; i++) read = await tray.readAndClick();
      assert.ok(read?.clicked, 'the session entry was in the menu');
      type Entry = { label?: string; enabled?: boolean; 'toggle-state'?: number; children?: Entry[] };
      const top = (read!.menu as Entry).children!;
      assert.deepEqual(top[6].children!.map((c) => [c.label, c.enabled !== false]).slice(0, 2), [[title, true], [top[6].children![1].label, false]]);
      assert.equal(top[7].children![0].label, 'proj  ·  …/work');
      assert.equal(top[7].children![1].enabled, false);
      assert.equal(top[8].children!.find((c) => c['toggle-state'] === 1)?.label, 'Claude Code');
      await waitFor('the agent tab in front', async () => (await app.script<string>("return document.querySelector('.tabbar [role=tab][aria-selected=true]')?.textContent ?? ''")).includes(title));
    });
  } finally {
    await tray.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// Keep-awake as the desktop sees it: on a private session bus, a monitor records every call made
// to the screen saver's inhibitor. No inhibitor answers there, so each start of work asks anew.
test('keep-awake: an agent that starts working asks the desktop to stay awake, and not once the switch is off', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-awake-'));
  const { bin, project } = stubAgent(root);
  const lines: string[] = [];
  const bus = spawnOwned('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let monitor: ReturnType<typeof spawnOwned> | null = null;
  try {
    let said = '';
    bus.stdout!.on('data', (d: Buffer) => (said += d.toString()));
    const address = await waitFor('the bus address', async () => (said.includes('\n') ? said.trim() : null));
    monitor = spawnOwned('dbus-monitor', ['--address', address, "type='method_call',interface='org.freedesktop.ScreenSaver'"], { stdio: ['ignore', 'pipe', 'ignore'] });
    monitor.stdout!.on('data', (d: Buffer) => lines.push(...d.toString().split('\n')));
    // Becoming a monitor, it loses its own name and says so.
    await waitFor('the monitor on the bus', async () => lines.some((l) => l.includes('member=NameLost')));
    const asked = () => lines.filter((l) => l.includes('member=Inhibit')).length;
    await withApp({ env: { PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: address } }, () => ({}), async (app) => {
      // Waiting for its first prompt, the agent holds nothing; the Enter sets it to work.
      await startStubAgent(app, project);
      assert.equal(asked(), 0);
      await app.typeInTerminal('fix the build\uE007');
      await waitFor('the inhibitor asked', async () => asked() === 1);
      assert.ok(lines.some((l) => l.includes('string "AI agent task in progress"')), lines.join('\n'));

      await app.clickRole('tab', 'Settings');
      const awake = 'Keep the computer awake while an agent works';
      await app.clickRole('checkbox', awake);
      await app.waitMessage('the switch saved', (m) => m === `Saved: ${awake}`);
      const stored = await app.script<Record<string, string>>("return window.tarnlex.invoke('get_all_settings', {})");
      assert.equal(stored['app.keepAwake'], 'false');
      await app.screenshot(shot('settings-keep-awake'));
      await startStubAgent(app, project);
      await app.typeInTerminal('and the tests\uE007');
      await app.waitScreen('the agent given its work', (text) => text.includes('and the tests'));
      assert.equal(asked(), 1);
    });
  } finally {
    await stopChild(monitor);
    await stopChild(bus);
    rmSync(root, { recursive: true, force: true });
  }
});

test('window: Settings puts a resized window back to its default size and says which', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    // The activity bar's lower tabs are out of sight in the small window: Settings is opened first.
    await app.clickRole('tab', 'Settings');
    await app.setWindowSize(900, 600);
    await waitFor('the smaller window', async () => (await app.script<number>('return window.outerWidth')) === 900);
    await app.clickRole('button', 'Reset the window size');
    const said = await app.waitMessage('the size said', (m) => /^The window is back to \d+ × \d+, centred$/.test(m));
    const [width, height] = said.match(/\d+/g)!.map(Number);
    assert.notDeepEqual([width, height], [900, 600]);
    await waitFor('the window at that size', async () => (await app.script<string>('return `${window.outerWidth}x${window.outerHeight}`')) === `${width}x${height}`);
  });
});

// A window manager on the test's display, for what only one can do: keep a window above the
// others, place it. Its own configuration folder keeps a developer's settings out.
async function underOpenbox(body: () => Promise<void>): Promise<void> {
  const config = mkdtempSync(join(tmpdir(), 'tarnlex-openbox-'));
  const env = { ...process.env, DISPLAY: xvfb().display, XDG_CONFIG_HOME: config };
  const wm = spawnOwned('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  try {
    await waitFor('openbox to manage the display', async () => x11('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id'));
    await body();
  } finally {
    await stopChild(wm);
    rmSync(config, { recursive: true, force: true });
  }
}
function x11(tool: 'xprop' | 'xdotool', args: string[]): string {
  const r = spawnSync(tool, args, { env: { ...process.env, DISPLAY: xvfb().display }, encoding: 'utf8', timeout: 10000 });
  return r.status === 0 ? r.stdout : '';
}
const hasOpenbox = spawnSync('sh', ['-c', 'command -v openbox'], { encoding: 'utf8' }).status === 0;

test('window: the title bar keeps the window on top of others, and Settings brings it back whole onto the screen', { skip: skip ?? (hasOpenbox ? false : 'openbox is not installed') }, async () => {
  await underOpenbox(() =>
    withApp({}, () => ({}), async (app) => {
      const main = await waitFor('the main window', async () => x11('xdotool', ['search', '--onlyvisible', '--pid', String(app.applicationPid()), '--name', '^Tarnlex$']).split('\n')[0]);
      const above = () => x11('xprop', ['-id', main, '_NET_WM_STATE']).includes('_NET_WM_STATE_ABOVE');
      const onTop = 'Keep on top of other windows';
      const pressed = () => app.script<string>(`return document.querySelector('[aria-label="${onTop}"]').getAttribute('aria-pressed')`);
      assert.equal(await pressed(), 'false');
      await app.clickRole('button', onTop);
      await waitFor('the window kept on top', async () => above());
      // The button follows once the core has answered, which may come after the window manager's change.
      await waitFor('the button shown pressed', async () => (await pressed()) === 'true');
      await app.screenshot(shot('titlebar-on-top'));
      await app.clickRole('button', onTop);
      await waitFor('the window among the others again', async () => !above());
      await waitFor('the button shown unpressed', async () => (await pressed()) === 'false');

      // Pushed mostly past the screen's right and bottom edges, as an unplugged monitor leaves it.
      await app.clickRole('tab', 'Settings');
      x11('xdotool', ['windowmove', main, '1300', '800']);
      const place = () => Object.fromEntries(x11('xdotool', ['getwindowgeometry', '--shell', main]).trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
      await waitFor('the window off the screen', async () => place().X >= 1000);
      await app.clickRole('button', 'Bring the window onto the screen');
      const said = await app.waitMessage('the move said', (m) => /^The window is moved onto the screen, at -?\d+, -?\d+$/.test(m));
      const at = await waitFor('the window whole on the screen', async () => {
        const g = place();
        return g.X >= 0 && g.Y >= 0 && g.X + g.WIDTH <= 1400 && g.Y + g.HEIGHT <= 900 ? g : null;
      });
      assert.equal(said, `The window is moved onto the screen, at ${at.X}, ${at.Y}`);
      await app.clickRole('button', 'Bring the window onto the screen');
      await app.waitMessage('nothing to move', (m) => m === 'The window is on the screen already');
    }),
  );
});

test('settings: "Restart the application" runs it again in the same process, its window shown and its page answering', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    await app.clickRole('tab', 'Settings');
    const pid = app.applicationPid();
    assert.ok(pid !== null);
    const webBefore = app.processIds().filter((p) => p !== pid);
    assert.ok(webBefore.length > 0);
    await app.clickRole('button', 'Restart the application');
    const question = { role: 'dialog', name: 'Restart the application now?' };
    await app.byRole('dialog', question.name);
    await app.screenshot(shot('settings-restart'));
    // The click may go unanswered: the run it was sent to ends. What follows tells whether it restarted.
    await app.clickRole('button', 'Restart the application', question).catch(() => undefined);

    // The process runs the application anew: the old run's web processes are gone, its window
    // is shown again on the display and its page answers.
    await app.reattach();
    await app.waitReady();
    assert.equal(app.applicationPid(), pid);
    // Ended and reaped: none is left as a zombie under the new run.
    await waitFor('the old run\'s web processes gone', async () => webBefore.every((p) => !existsSync(`/proc/${p}`)));
    assert.ok(app.processIds().some((p) => p !== pid && alive(p)), 'the new run has web processes of its own');
    await waitFor('the window shown', async () => shownWindowsOf(pid!).length > 0);
    await app.clickRole('tab', 'Settings');
    await app.byRole('button', 'Restart the application');
    await app.screenshot(shot('settings-restarted'));
  });
});
