// The small things a person meets in the first minutes, in the real window: what quitting does to
// the terminals, messages that go by themselves and keep clear of the desktop pet, agents' symbols
// in a terminal, names instead of ids, a form that says what is missing, a registry field that
// refuses what installs would refuse.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { alive as isAlive, App, BIN_DIR, BUILD_DIR, processName, readlinkOr, sharedXvfb, skipReason, waitFor, withApp } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);

async function quitText(app: App): Promise<string> {
  await app.clickRole('button', 'Close window');
  await app.byRole('dialog', 'Quit Tarnlex?');
  return app.script<string>("return document.querySelector('dialog[open] .dialog-body')?.textContent ?? ''");
}

async function openShell(app: App): Promise<void> {
  await app.clickRole('tab', 'Terminals');
  await app.clickRole('button', 'New shell terminal');
  await app.waitScreen('a prompt', (s) => /[$#] *$/m.test(s));
}

test('quitting says what really happens to the terminals: in process they end, the PTY host keeps them', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    await openShell(app);
    assert.equal(await quitText(app), 'Running terminals: 1. They run inside Tarnlex and end when it quits.');
    await app.screenshot(shot('quit-in-process'));
    await app.clickRole('button', 'Cancel', { role: 'dialog', name: 'Quit Tarnlex?' });
  });
  await withApp(xvfb(), { ptyHost: true }, async (app) => {
    await openShell(app);
    assert.equal(await quitText(app), 'Running terminals: 1. The PTY host keeps them; they are back at the next start.');
    await app.screenshot(shot('quit-pty-host'));
    await app.clickRole('button', 'Cancel', { role: 'dialog', name: 'Quit Tarnlex?' });
  });
});

// Under the watchdog start (`make run`) the PTY host is the watchdog's, which stops it at a quit:
// the dialog says the terminals end, and quitting ends the shell, the host and the watchdog.
test('quitting under the watchdog start says the terminals end, and they do', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), { watchdog: true }, async (app) => {
    await openShell(app);
    assert.equal(await quitText(app), 'Running terminals: 1. They end when Tarnlex quits; the PTY host keeps them only while Tarnlex restarts after a crash.');
    await app.screenshot(shot('quit-watchdog'));
    const run = app.watchedPids();
    const shells = run.filter((pid) => processName(pid) === 'bash');
    assert.ok(shells.length >= 1, 'the shell runs among the processes of this start');
    const programs = run.map((pid) => readlinkOr(`/proc/${pid}/exe`));
    for (const program of ['tarnlex-watchdog', 'tarnlex-pty-host']) assert.ok(programs.includes(join(BIN_DIR, program)), `${program} runs: ${programs.join(' ')}`);
    // A start that has made no request of its own has loaded no libcurl, nor the TLS stacks it brings.
    const checked = new Set<string>();
    for (const [i, pid] of run.entries()) {
      const program = programs[i];
      if (program !== join(BIN_DIR, 'tarnlex') && program !== join(BIN_DIR, 'tarnlex-watchdog')) continue;
      const libraries = readFileSync(`/proc/${pid}/maps`, 'utf8');
      for (const library of ['libcurl', 'libgnutls']) assert.ok(!libraries.includes(library), `${program} maps ${library}`);
      checked.add(program);
    }
    assert.equal(checked.size, 2, `the application and the watchdog are among ${programs.join(' ')}`);
    // The application goes while the click is answered: the driver may report its page gone.
    await app.checkAndQuit(() => app.clickRole('button', 'Quit', { role: 'dialog', name: 'Quit Tarnlex?' }).catch(() => undefined));
    await waitFor('the shell, the PTY host and the watchdog to end', async () => run.every((pid) => !isAlive(pid)), 30000);
  });
});

// A Claude Code variable left where Tarnlex was started outranks every profile. The PTY host
// started with it too; after its removal on the Health page a terminal the host starts goes
// without it, while one started before keeps what it had.
test('a Claude Code variable of the environment is removed on the Health page and new terminals go without it; a screen is reset', { skip: skip ?? false }, async () => {
  const stale = 'http://127.0.0.1:9/zq-stale';
  await withApp(xvfb(), { ptyHost: true, env: { ANTHROPIC_BASE_URL: stale } }, async (app) => {
    const probe = 'echo "[${ANTHROPIC_BASE_URL-unset}]"\uE007';
    await openShell(app);
    await app.typeInTerminal(probe);
    await app.waitScreen('the variable inherited', (s) => s.includes(`[${stale}]`));

    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Health', { role: 'navigation', name: 'Settings groups' });
    const env = { role: 'list', name: 'Claude Code variables in this environment' };
    await app.byRole('listitem', { re: '^ANTHROPIC_BASE_URL' }, env);
    await app.screenshot(shot('health-env'));
    await app.clickRole('button', 'Remove ANTHROPIC_BASE_URL', env);
    await app.waitMessage('the removal said', (m) => m === 'ANTHROPIC_BASE_URL is removed: terminals started from now on go without it');
    await app.byRole('region', 'Claude Code variables in this environment');
    assert.equal(await app.hasRole('list', env.name), false);
    // Only the three Claude Code variables may go.
    const refused = await app.script<string>("return window.tarnlex.invoke('remove_env_var', { key: 'PATH' }).then(() => 'removed', (e) => String(e?.message ?? e))");
    assert.equal(refused, '不允许移除环境变量: PATH');

    await app.clickRole('tab', 'Terminals');
    await app.clickRole('button', 'New shell terminal');
    await app.waitScreen('a prompt', (s) => /[$#] *$/m.test(s));
    await app.typeInTerminal(probe);
    await app.waitScreen('the variable gone', (s) => s.includes('[unset]'));

    // Reset clears what the terminal shows and the PTY host's copy, which a reload would draw.
    await app.typeInTerminal("printf 'zq-%s\\n' garbled\uE007");
    await app.waitScreen('the text to clear', (s) => s.includes('zq-garbled'));
    await app.clickRole('button', 'Reset the screen');
    await app.waitScreen('the screen cleared', (s) => !s.includes('zq-garbled') && !s.includes('[unset]'));
    const pid = Number(await app.script<string>("return document.querySelector('.tabbar [role=tab][aria-selected=true]').dataset.pid"));
    const hosted = await app.script<string>('return window.tarnlex.invoke(\'pty_screen_text\', { pid: arguments[0] })', pid);
    assert.ok(!hosted.includes('zq-garbled'), hosted);
    // The shell goes on.
    await app.typeInTerminal('echo zq-after\uE007');
    await app.waitScreen('the shell answering', (s) => s.includes('zq-after'));
    await app.screenshot(shot('terminal-reset'));
  });
});

test('the first minutes: messages go by themselves away from the pet, symbols and emoji in a terminal, names not ids, missing fields named, an http registry refused', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    await app.script("localStorage.setItem('tarnlex.projectPath', arguments[0]); return true", join(app.home, 'proj'));
    await app.reload();
    await app.waitReady();

    // An error said three times is one message counted three times, in the free middle of the
    // title bar, where it covers none of the window's controls (the views keep theirs at the sides
    // and the top, the desktop pet sits in the bottom right corner); more than four at once keep
    // the newest four.
    const dropped = (kib: number) => app.script("window.__TARNLEX_EVENT__('pty-output-dropped', { dropped_bytes: arguments[0] * 1024 }); return true", kib);
    for (let i = 0; i < 3; i++) await dropped(2);
    const message = 'Terminal output piled up; the oldest 2 KiB were dropped';
    await app.waitMessage('the error', (m) => m === message);
    assert.deepEqual(await app.messages(), [message]);
    await app.byRole('alert', { re: '^Terminal output piled up' });
    assert.equal(await app.script<string>("return document.querySelector('.toast .count')?.textContent ?? ''"), '×3');
    const place = await app.script<{ inTitleBar: boolean; covered: string[] }>(
      `const box = document.querySelector('.toast').getBoundingClientRect();
       const bar = document.querySelector('.titlebar').getBoundingClientRect();
       const covered = Array.from(document.querySelectorAll('button, input, select, textarea, a[href], [role=tab], [role=option], [tabindex]'))
         .filter((e) => !e.closest('.toasts'))
         .filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && r.left < box.right && r.right > box.left && r.top < box.bottom && r.bottom > box.top; })
         .map((e) => e.getAttribute('aria-label') || e.textContent.trim() || e.tagName);
       return { inTitleBar: box.top >= bar.top && box.bottom <= bar.bottom, covered };`,
    );
    assert.deepEqual(place, { inTitleBar: true, covered: [] });
    await app.screenshot(shot('toasts'));
    for (const kib of [3, 4, 5, 6]) await dropped(kib);
    await waitFor('the newest four messages', async () => (await app.messages()).join('|') === [3, 4, 5, 6].map((k) => `Terminal output piled up; the oldest ${k} KiB were dropped`).join('|'));
    // An error goes by itself after a while.
    await waitFor('the errors gone by themselves', async () => (await app.messages()).length === 0, 60000);

    // Claude Code's "⎿" and emoji are drawn with the terminal's fallback fonts.
    await openShell(app);
    await app.typeInTerminal("printf '\\u23bf done \\u2728 \\U0001F389\\n'\uE007");
    await app.waitScreen('the symbols', (s) => s.includes('⎿ done ✨ 🎉'));
    const family = await app.script<string>("return getComputedStyle(document.querySelector('.terminal-host:not([hidden]) .xterm-rows')).fontFamily");
    assert.match(family, /Symbola.*Noto Color Emoji/);
    await app.screenshot(shot('terminal-symbols'));

    // The IDE button shows a sign, not letters, until the IDE's own icon is known.
    await app.clickRole('tab', 'Files');
    // The view loads on its first opening: wait for its button.
    const ide = await waitFor('the IDE button', () => app.script<string | null>("return document.querySelector('.files-side .ide')?.textContent ?? null"));
    assert.equal(ide, '{}');

    // Tools by name in the git view's agent menu and on the quota page.
    await app.clickRole('tab', 'Git');
    await app.byRole('combobox', 'Agent that writes the message');
    const agents = await app.script<string[]>(
      "return Array.from(document.querySelector('select[aria-label=\"Agent that writes the message\"]').options).map((o) => o.textContent)",
    );
    assert.ok(agents.includes('Claude Code') && agents.includes('Kimi Code'), agents.join(', '));
    assert.ok(!agents.some((a) => /^[a-z]+(-[a-z]+)+$/.test(a)), `no ids in the menu: ${agents.join(', ')}`);
    await app.clickRole('tab', 'Quotas');
    await app.byRole('checkbox', 'Monitor the quota of Kimi Code');
    await app.byRole('checkbox', 'Monitor the quota of MiniMax');
    await app.screenshot(shot('quota-names'));

    // "Test connection" on an empty host form names what is missing.
    await app.clickRole('tab', 'Remote hosts');
    await app.clickRole('button', 'New host');
    await app.clickRole('button', 'Test connection');
    await app.byRole('alert', 'Nothing was tried: fill in or correct Name, Address, User, Key file path first.');
    await app.screenshot(shot('remote-missing-fields'));
    await app.clickRole('button', 'Cancel');

    // The npm registry field refuses a plain http address before anything is saved.
    await app.clickRole('tab', 'Tools');
    await app.typeRole('textbox', 'npm registry', 'http://registry.npmmirror.com');
    await app.clickRole('button', 'Save npm registry');
    await app.byRole('alert', 'Only an https:// address: npm would fetch the packages unprotected (plain http only for a mirror on this machine)');
    const stored = await app.script<Record<string, string>>("return window.tarnlex.invoke('get_all_settings', {})");
    assert.equal(stored['install.npmRegistry'] ?? '', '');
    await app.screenshot(shot('tools-registry-refused'));
  }, (home) => {
    mkdirSync(join(home, 'proj'), { recursive: true });
    execFileSync('git', ['init', '-q', '-b', 'main'], { cwd: join(home, 'proj') });
    return {};
  });
});
