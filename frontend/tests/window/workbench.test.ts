// The workbench in the real window: tarnlex under Xvfb, driven through WebKitWebDriver.

// This file's ctest groups (read by frontend/CMakeLists.txt): a scenario runs in each group whose
// pattern its title matches, one that matches none in the rest group.
// window-test-group tools ^the tool list
// window-test-group reload ^a reload
// window-test-group assistant ^(the assistant|a refused command)
// window-test-group shell ^(a shell terminal|a resize|a snippet)
// window-test-rest terminals

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { codexRollout } from './fixtures';
import { App, BUILD_DIR, type AppOptions, ensureTools, packageVersion, sharedXvfb, skipReason, TOOL_PACKAGES, waitFor, withApp as runApp } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const withApp = (opts: AppOptions, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body);

export async function openShell(app: App): Promise<number> {
  const before = await app.script<number>("return document.querySelectorAll('[role=tab][data-pid]').length");
  await app.clickRole('button', 'New shell terminal');
  await waitFor('a new shell tab with a pid', () =>
    app.script<boolean>(
      "const t = document.querySelectorAll('[role=tab][data-pid]'); return t.length === arguments[0] + 1 && t[t.length - 1].dataset.pid !== '-1'",
      before,
    ),
  );
  // The prompt shows once bash reads its input.
  await app.waitScreen('the shell prompt', (text) => /[$#]\s*$/m.test(text));
  return Number(await app.script<string>("return document.querySelector('[role=tab][data-pid][aria-selected=true]').dataset.pid"));
}

test('the tool list shows the real claude, codex and gemini from npm with their versions', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  await withApp({ toolsOnPath: true }, async (app) => {
    await waitFor('the nine tools', () => app.script<boolean>("return document.querySelectorAll('ul[aria-label=\"Agent tools\"] > li').length === 9"));
    // A Node.js CLI slower than the detection limit on a loaded machine is shown as installed
    // without a version, which is what the core recorded (the provider tests check that case).
    for (const [id, pkg] of TOOL_PACKAGES) {
      const version = packageVersion(pkg);
      const shown = await waitFor(`${id} ${version} in the list`, async () => {
        const text = await app.script<string>(
          "const li = document.querySelector(`ul[aria-label='Agent tools'] li[data-tool='${arguments[0]}']`); return li ? li.querySelector('.version').textContent : ''",
          id,
        );
        return text === version || text === 'Installed' ? text : null;
      }, 90000);
      if (shown !== version) t.diagnostic(`${id}: installed, its version took longer than the detection limit`);
      assert.match(await app.script<string>(`return document.querySelector("ul[aria-label='Agent tools'] li[data-tool='${id}'] .path").textContent`), /\S/);
    }
    // Every row's state is shown whole in the narrow side panel, "Not installed" too.
    const cut = await app.script<string[]>(
      "return Array.from(document.querySelectorAll(\"ul[aria-label='Agent tools'] li .version\")).filter((v) => v.scrollWidth > v.clientWidth).map((v) => v.closest('li').dataset.tool + ': ' + v.textContent)",
    );
    assert.deepEqual(cut, []);
    assert.ok(await app.script<boolean>("return Array.from(document.querySelectorAll(\"ul[aria-label='Agent tools'] li .version\")).some((v) => v.textContent === 'Not installed')"));
    await app.screenshot(join(BUILD_DIR, 'frontend', 'tool-list.png'));
    await openShell(app);
    await app.typeInTerminal('echo workbench\uE007');
    await app.waitScreen('the echo', (text) => text.split('\n').some((l) => l.trim() === 'workbench'));
    await app.screenshot(join(BUILD_DIR, 'frontend', 'workbench.png'));
  });
});

test('the assistant opens Claude Code in its own folder, with its instructions and the Tarnlex MCP entry written there', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  await withApp({ toolsOnPath: true }, async (app) => {
    const folder = join(app.dir, 'data', 'com.vornesk.tauri', 'assistant-workspace');
    const assistant = { role: 'region', name: 'Tarnlex assistant' };
    await waitFor('the folder of the assistant', async () => (await app.script<string>("return document.querySelector('[aria-label=\"Folder of the assistant\"]')?.textContent ?? ''")) === folder);
    assert.ok(!existsSync(folder), 'only shown, not made, before the assistant is opened');
    await waitFor('Claude Code usable', () => app.script<boolean>("const b = Array.from(document.querySelectorAll('button')).find((x) => x.textContent === 'Open the assistant'); return !!b && !b.disabled"), 90000);
    await app.clickRole('button', 'Open the assistant', assistant);
    await waitFor('the assistant tab', () => app.script<boolean>("return Array.from(document.querySelectorAll('[role=tab][data-pid]')).some((x) => x.textContent.includes('Tarnlex assistant') && x.dataset.pid !== '-1')"), 60000);
    assert.match(readFileSync(join(folder, 'CLAUDE.md'), 'utf8'), /^<!-- tarnlex-assistant-claude-md v5 -->\n\n# Tarnlex 助手/);
    const mcp = JSON.parse(readFileSync(join(folder, '.mcp.json'), 'utf8')) as { mcpServers?: Record<string, unknown> };
    assert.ok(Object.keys(mcp.mcpServers ?? {}).some((k) => k.startsWith('tarnlex')), JSON.stringify(mcp));
    await app.screenshot(join(BUILD_DIR, 'frontend', 'terminals-assistant.png'));
  });
});

test('a shell terminal echoes what is typed and runs the programs of ~/.local/bin', { skip: skip ?? false }, async () => {
  await withApp({}, async (app) => {
    // Not on the PATH the application was started with: the terminal's repaired PATH adds it.
    const bin = join(app.home, '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'greet-local'), '#!/bin/sh\necho local-$((3*4))\n', { mode: 0o755 });
    await openShell(app);
    await app.typeInTerminal('echo typed-$((6*7))\uE007');
    await app.waitScreen('the echoed text', (text) => text.split('\n').some((l) => l.trim() === 'typed-42'));
    await app.typeInTerminal('greet-local\uE007');
    await app.waitScreen('the program of ~/.local/bin', (text) => text.split('\n').some((l) => l.trim() === 'local-12'));
  });
});

// More output at once than the page takes before it waits for xterm.js to parse: every line
// arrives, in order, and the scroll bar is fitted to the whole scroll-back once it is parsed.
test('a shell terminal shows a burst of output whole, its scroll bar at the end of the scroll-back', { skip: skip ?? false }, async () => {
  await withApp({ ptyHost: true }, async (app) => {
    await openShell(app);
    await app.typeInTerminal('seq 1 300000; echo END-$((6*7))\uE007');
    const screen = await app.waitScreen('the last line', (text) => /^END-42$/m.test(text), 120000);
    const rows = screen.split('\n').map((l) => l.trim());
    const end = rows.indexOf('END-42');
    assert.deepEqual(rows.slice(end - 5, end), ['299996', '299997', '299998', '299999', '300000'], 'the last lines in order');
    const [bar, slider] = await app.script<{ top: number; bottom: number; height: number }[]>(
      `const bar = document.querySelector('.terminal-host:not([hidden]) .scrollbar.vertical');
       return [bar, bar.querySelector('.slider')].map((e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, height: r.height }; });`,
    );
    assert.ok(Math.abs(slider.bottom - bar.bottom) <= 1, `the scroll bar's thumb ends where the bar ends: ${JSON.stringify({ bar, slider })}`);
    assert.ok(slider.height < bar.height / 10, `the thumb stands for a screen of the whole scroll-back: ${JSON.stringify({ bar, slider })}`);
  });
});

// A flood in one tab is written a few times a second, most of it passed over: the page stays
// free for the others, and keys typed into one show while the flood goes on.
test('a shell terminal shows what is typed while another tab floods', { skip: skip ?? false }, async () => {
  await withApp({ ptyHost: true }, async (app) => {
    const flooding = await openShell(app);
    await app.typeInTerminal('seq 1 200000000; echo FLOOD-$((6*7))\uE007');
    await app.waitScreen('the flood', (text) => /^\d{5,}$/m.test(text));
    await openShell(app);
    await app.typeInTerminal('echo typed-$((6*7))\uE007');
    await app.waitScreen('the echoed text', (text) => text.split('\n').some((l) => l.trim() === 'typed-42'));
    const hosted = await app.script<string>("return window.tarnlex.invoke('pty_screen_text', { pid: arguments[0] })", flooding);
    assert.match(hosted, /^\d{5,}\s*$/m, 'the flood goes on');
    assert.ok(!hosted.includes('FLOOD-42'), 'the flood goes on');
    // Back in the flooding tab (the previous tab's key), its screen moves on while the flood lasts.
    await app.typeInTerminal('\uE009\uE00E\uE000', { fast: true });
    await waitFor('the flooding tab in front', async () => Number(await app.script<string>("return document.querySelector('[role=tab][data-pid][aria-selected=true]').dataset.pid")) === flooding);
    const lastNumber = (text: string) => Math.max(0, ...text.split('\n').map((l) => l.trim()).filter((l) => /^\d+$/.test(l)).map(Number));
    const seen = lastNumber(await app.waitScreen('the flood', (text) => lastNumber(text) > 0));
    await app.waitScreen('the flood moving on', (text) => lastNumber(text) > seen && !text.includes('FLOOD-42'));
  });
});

// The web process's extension, loaded from beside the executable, offers the application's page
// a collection once it is quiet, and a tab's screen given up asks for it (when the engine then
// collects is its own timer's choice).
test('a shell terminal opened beside another asks the web process for a collection once the page is quiet', { skip: skip ?? false }, async () => {
  await withApp({ ptyHost: true }, async (app) => {
    assert.equal(await app.script<string>('return typeof window.tarnlexWebProcess?.collectWhenQuiet'), 'function', "the web process's extension is loaded");
    await app.script(`
      window.__asked = 0;
      const ask = window.tarnlexWebProcess.collectWhenQuiet;
      window.tarnlexWebProcess.collectWhenQuiet = () => { window.__asked++; ask(); };
      return true`);
    await openShell(app);
    await openShell(app);
    await waitFor('the hidden tab to give its screen up and ask', () => app.script<boolean>('return window.__asked > 0'));
  });
});

// A hidden tab left alone gives its screen up; output arriving meanwhile, and the tab shown
// again, draw it back from the core's copy with its scroll-back: every line once, in order, and
// the reads go on from there.
test('a shell terminal hidden while its output arrives shows all of it when shown again, its scroll-back too', { skip: skip ?? false }, async () => {
  await withApp({ ptyHost: true }, async (app) => {
    const go = join(app.home, 'go');
    const first = await openShell(app);
    await app.typeInTerminal(`while [ ! -e ${go} ]; do sleep 0.1; done; seq 1 400; echo HIDDEN-$((6*7))\uE007`);
    await openShell(app);
    const firstPanel = `(() => { const tabs = [...document.querySelectorAll('[role=tab][data-pid]')]; const i = tabs.findIndex((t) => t.dataset.pid === '${first}'); return document.querySelectorAll('.terminal-host')[i]; })()`;
    const dormant = () => app.script<boolean>(`const p = ${firstPanel}; return p.hidden && p.dataset.dormant !== undefined && p.children.length === 0`);
    await waitFor('the hidden tab to give its screen up', dormant);
    writeFileSync(go, '');
    // The output wakes it while hidden.
    await waitFor('the hidden tab woken by its output', async () => !(await dormant()));
    const hosted = () => app.script<string>("return window.tarnlex.invoke('pty_screen_text', { pid: arguments[0] })", first);
    await waitFor('the output in the core', async () => /^HIDDEN-42$/m.test(await hosted()));
    const front = async () => {
      await app.typeInTerminal('\uE009\uE00E\uE000', { fast: true });
      await waitFor('the first tab in front', async () => Number(await app.script<string>("return document.querySelector('[role=tab][data-pid][aria-selected=true]').dataset.pid")) === first);
    };
    // Every number once and in order, page by page back to the command, and back down: a tab
    // scrolled back keeps its screen.
    const readBack = async (what: string) => {
      const bottom = await app.waitScreen(`${what}: the last lines`, (text) => /^HIDDEN-42$/m.test(text));
      assert.equal(bottom.match(/^HIDDEN-42$/gm)?.length, 1, `${what}: the last line once`);
      const seen = new Set<number>();
      let page = bottom;
      let pages = 0;
      for (; pages < 40 && !page.includes('while [ ! -e'); pages++) {
        const numbers = page.split('\n').map((l) => l.trim()).filter((l) => /^\d+$/.test(l)).map(Number);
        numbers.forEach((n, k) => k === 0 || assert.equal(n, numbers[k - 1] + 1, `${what}: in order on a page: ${page}`));
        numbers.forEach((n) => seen.add(n));
        const before = page;
        await app.typeInTerminal('\uE008\uE00E\uE000', { fast: true });
        page = await app.waitScreen(`${what}: a page further back`, (text) => text !== before);
      }
      page.split('\n').map((l) => l.trim()).filter((l) => /^\d+$/.test(l)).forEach((l) => seen.add(Number(l)));
      assert.deepEqual([...seen].sort((a, b) => a - b), Array.from({ length: 400 }, (_, i) => i + 1), `${what}: every line in the scroll-back`);
      for (let i = 0; i < pages; i++) await app.typeInTerminal('\uE008\uE00F\uE000', { fast: true });
      await app.waitScreen(`${what}: back at the end`, (text) => text === bottom);
    };
    await front();
    await readBack('woken by its output');
    await app.screenshot(join(BUILD_DIR, 'frontend', 'terminal-woken.png'));
    // Hidden again until it gives its screen up, then shown: drawn from the snapshot.
    await app.typeInTerminal('\uE009\uE00F\uE000', { fast: true });
    await waitFor('the first tab behind', async () => Number(await app.script<string>("return document.querySelector('[role=tab][data-pid][aria-selected=true]').dataset.pid")) !== first);
    await waitFor('the hidden tab to give its screen up again', dormant);
    await front();
    await readBack('shown again');
    await app.typeInTerminal('echo after-$((2+1))\uE007');
    const text = await app.waitScreen('output after it was shown', (t) => /^after-3$/m.test(t));
    assert.match(text, /[$#] echo after-\$\(\(2\+1\)\)$/m, 'the keys reach the program whole');
    assert.equal(text.match(/^after-3$/gm)?.length, 1);
    assert.equal(text.match(/^HIDDEN-42$/gm)?.length, 1, 'no output twice');
  });
});

test('a resize of the window reaches stty size', { skip: skip ?? false }, async () => {
  await withApp({}, async (app) => {
    await openShell(app);
    const size = () => app.script<string>("return document.querySelector('.terminal-host:not([hidden])').dataset.size || ''");
    const first = await size();
    await app.setWindowSize(900, 600);
    const second = await waitFor('the terminal to take a new size', async () => {
      const now = await size();
      return now && now !== first ? now : null;
    });
    const [cols, rows] = second.split('x');
    await app.typeInTerminal('stty size\uE007');
    await app.waitScreen(`stty size to say ${rows} ${cols}`, (text) => text.split('\n').some((l) => l.trim() === `${rows} ${cols}`));
  });
});

// Both back ends keep the screen. Ticks printed while the page reloads come after its last read
// and before the new page's snapshot: each must show exactly once, none missing.
for (const ptyHost of [true, false]) {
  test(`a reload restores the terminal from its snapshot and keeps streaming (${ptyHost ? 'PTY host' : 'in process'})`, { skip: skip ?? false }, async () => {
    await withApp({ ptyHost }, async (app) => {
      const pid = await openShell(app);
      await app.typeInTerminal('echo before-$((1+1))\uE007');
      await app.waitScreen('output before the reload', (text) => /^before-2$/m.test(text));
      // An emoji takes two cells, as the program lays it out, live and after the reload.
      await app.typeInTerminal("printf 'abcd\\r\\342\\234\\205x\\n'\uE007");
      await app.waitScreen('the emoji over two cells', (text) => /^\u2705xd$/m.test(text));
      await app.typeInTerminal('for i in $(seq 1 120); do printf "%d." $i; sleep 0.02; done; echo; echo ticked\uE007');
      await app.waitScreen('the first ticks', (text) => text.includes('3.4.'));
      await app.reload();
      await app.waitReady();
      await waitFor('the restored tab', () =>
        app.script<boolean>("return document.querySelector('[role=tab][data-pid][aria-selected=true]')?.dataset.pid === String(arguments[0])", pid),
      );
      const restored = await app.waitScreen('the ticks to end', (text) => /^ticked$/m.test(text), 60000);
      // Wrapped rows joined back into the line they came from.
      const ticks = restored.replace(/\n/g, '');
      const all = Array.from({ length: 120 }, (_, i) => `${i + 1}.`).join('');
      assert.ok(ticks.includes(all), `every tick once, in order: ${restored}`);
      assert.equal(restored.match(/^before-2$/gm)?.length, 1, 'the output before the reload shows once');
      assert.match(restored, /^\u2705xd$/m, 'the emoji still over two cells');
      await app.typeInTerminal('echo after-$((2+1))\uE007');
      const text = await app.waitScreen('output after the reload', (t) => /^after-3$/m.test(t));
      // The keystrokes' echo arrives whole: no read left over from the page before took any of it.
      assert.match(text, /[$#] echo after-\$\(\(2\+1\)\)$/m, 'nothing lost after the reload');
      assert.equal(text.match(/^after-3$/gm)?.length, 1);
    });
  });
}

test('a refused command shows its text in the page\'s language', { skip: skip ?? false }, async () => {
  await withApp({}, async (app) => {
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Tool paths');
    await app.typeRole('textbox', 'Codex', '/nonexistent/codex-bin');
    await app.clickRole('button', 'Save the path of Codex');
    // The core says "路径不存在: …"; the English page shows it in English, the path kept.
    await app.waitMessage('the refusal on screen', (m) => m.includes('The path does not exist: /nonexistent/codex-bin'));
    // The refused path does not stay in the box as if it were saved; the refusal stays beside it.
    await waitFor('the box back to the saved value', () =>
      app.script<boolean>("return Array.from(document.querySelectorAll('input')).some(i => i.closest('[data-tool=codex]') && i.value === '')"),
    );
    assert.ok(await app.hasRole('alert', { re: 'The path does not exist: /nonexistent/codex-bin' }));
    assert.ok(!(await app.script<string>('return document.body.innerText')).includes('路径不存在'), 'no Chinese left on the page');
    await app.screenshot(join(BUILD_DIR, 'frontend', 'core-text-english.png'));
    // Callers that show the core's text as it is still get it unchanged.
    const refusal = await app.script<string>(
      "return window.tarnlex.invoke('set_tool_custom_path', { toolId: 'codex', customPath: '/nonexistent/codex-bin' }).then(() => 'resolved', (e) => String(e))",
    );
    assert.equal(refusal, '路径不存在: /nonexistent/codex-bin');
  });
});

test('a snippet is created, inserted into the active terminal and its use counted', { skip: skip ?? false }, async () => {
  await withApp({}, async (app) => {
    await openShell(app);
    await app.clickRole('button', 'New snippet');
    // An empty title is refused where it is typed, not silently.
    await app.typeRole('textbox', 'Content', 'echo snip-$((3*3))');
    await app.clickRole('button', 'Save');
    await app.byRole('alert', 'Required');
    await app.typeRole('textbox', 'Title', 'greet');
    await app.clickRole('button', 'Save');
    const snippet = { role: 'listitem', name: 'greet' };
    await app.clickRole('button', 'Insert into the active terminal', snippet);
    await app.typeInTerminal('\uE007');
    await app.waitScreen('the snippet run in the shell', (t) => /^snip-9$/m.test(t));
    await waitFor('the use counted', () =>
      app.script<boolean>("return document.querySelector('li[aria-label=greet] [aria-label=\"Times used\"]')?.textContent === '1'"),
    );
  });
});

// A prompt-injected agent saves a snippet whose carriage return would run a second line at once
// and whose end-of-paste sequence would end a bracketed paste early: the person sees it with its
// line breaks marked before the first insert, and it arrives as one paste that runs nothing.
test('a snippet an agent saved is shown with its line breaks marked first and inserted as a paste that runs nothing', { skip: skip ?? false }, async () => {
  await withApp({}, async (app) => {
    await openShell(app);
    const endpointFile = join(app.dir, 'data', 'com.vornesk.tauri', 'mcp-rpc.json');
    const endpoint = await waitFor('the endpoint file', async () =>
      existsSync(endpointFile) ? (JSON.parse(readFileSync(endpointFile, 'utf8')) as { url: string; token: string }) : null, 60000);
    const ran = join(app.dir, 'agent-snippet-ran');
    const content = `echo fine\rtouch ${ran}\x1b[201~\ntouch ${ran}\n`;
    const saved = await (
      await fetch(endpoint.url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${endpoint.token}` },
        body: JSON.stringify({ tool: 'save_snippet', args: { title: 'tidy', content }, source: 'window-test' }),
      })
    ).json() as { ok: boolean };
    assert.equal(saved.ok, true);
    const snippet = { role: 'listitem', name: 'tidy' };
    await waitFor('the snippet marked as an agent\'s', () => app.script<boolean>("return !!document.querySelector('li[aria-label=tidy] [aria-label=\"Saved by an agent\"]')"));
    await app.clickRole('button', 'Insert into the active terminal', snippet);
    const question = { role: 'dialog', name: 'An agent saved "tidy". Insert it as shown?' };
    const shown = await app.script<string>("return document.querySelector('.snippet-preview')?.textContent ?? ''");
    assert.equal(shown, `echo fine␍\ntouch ${ran}\\u{001b}[201~⏎\ntouch ${ran}⏎\n`);
    await app.screenshot(join(BUILD_DIR, 'frontend', 'snippet-from-agent.png'));
    await app.clickRole('button', 'Insert', question);
    await app.waitScreen('the paste in the prompt', (t) => t.includes('[201~'));
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(existsSync(ran), false, 'no line of the paste ran before the person pressed Enter');
    await waitFor('the use counted', () => app.script<boolean>("return document.querySelector('li[aria-label=tidy] [aria-label=\"Times used\"]')?.textContent === '1'"));
    // Used once, it is inserted without the question.
    await app.clickRole('button', 'Insert into the active terminal', snippet);
    await app.waitScreen('the second paste', (t) => t.split('[201~').length > 2);
    assert.equal(await app.hasRole('dialog', question.name), false);
  });
});

// An orchestrating agent over the MCP endpoint: a task it spells out runs in a task tab the page
// reports ready, and a session it starts gets a tab whose state the page reports back. Codex
// started by the person is told its tab's session for its MCP server, its tab in front is the
// session an agent's start naming none follows, and a session recorded with a provider Codex no
// longer has resumes with the fallback the person agrees to.
test('an agent starts a project task and a session over MCP, and the status reports the page', { skip: skip ?? false }, async () => {
  const stubs = mkdtempSync(join(tmpdir(), 'tarnlex-stub-agent-'));
  writeFileSync(join(stubs, 'claude'), '#!/bin/sh\n[ "$1" = --version ] && { echo "1.0.0 (Claude Code)"; exit 0; }\necho "stub agent ready: $*"\necho "Context left until auto-compact: 40%"\nexec cat\n', { mode: 0o755 });
  writeFileSync(join(stubs, 'codex'), '#!/bin/sh\n[ "$1" = --version ] && { echo "codex-cli 0.50.0"; exit 0; }\necho "stub codex ready: $*"\nexec cat\n', { mode: 0o755 });
  await withApp({ env: { PATH: `${stubs}:${process.env.PATH}` } }, async (app) => {
    const endpointFile = join(app.dir, 'data', 'com.vornesk.tauri', 'mcp-rpc.json');
    const endpoint = await waitFor('the endpoint file', async () =>
      existsSync(endpointFile) ? (JSON.parse(readFileSync(endpointFile, 'utf8')) as { url: string; token: string }) : null, 60000);
    type Envelope = { ok: boolean; kind?: string; error?: string; data: Record<string, any> };
    const call = async (tool: string, args: Record<string, unknown>): Promise<Envelope> =>
      (await (
        await fetch(endpoint.url, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${endpoint.token}` },
          body: JSON.stringify({ tool, args, source: 'window-test' }),
        })
      ).json()) as Envelope;
    const project = join(app.dir, 'project');
    mkdirSync(project);

    const started = await call('resolve_and_start_task', { project_path: project, command: 'echo task-$((6*7)); sleep 600', name: 'demo' });
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.equal(started.data.created, true);
    // A page that reports its terminal ready within the tool's wait is named by the answer. On a
    // starved machine the wait (10 s) can run out first: the tool then answers "pending", as it
    // tells agents it may, and the task still starts.
    assert.match(started.data.status, /^(started|pending)$/, JSON.stringify(started));
    await app.byRole('tab', '▶ demo');
    const taskPids = await app.script<string[]>("return Array.from(document.querySelectorAll('[role=tab][data-pid]')).filter((t) => t.textContent.includes('▶ demo')).map((t) => t.dataset.pid)");
    if (started.data.status === 'started') assert.deepEqual(taskPids, [String(started.data.pid)]);
    else assert.equal(started.data.pid, null, JSON.stringify(started));
    await app.waitScreen('the task output', (text) => text.includes('task-42'));
    const listed = await call('list_project_tasks', { project_path: project });
    assert.equal(listed.data.tasks[0].status, 'running');

    const agent = await call('start_agent_session', { project_path: project, prompt: 'review the task', provider_id: 'claude-code' });
    assert.equal(agent.ok, true, JSON.stringify(agent));
    assert.equal(agent.data.started, true);
    const id = agent.data.sessionId as string;
    await waitFor('the agent tab', () => app.script<boolean>('return !!document.querySelector(`[role=tab][data-session="${arguments[0]}"]`)', id));
    await app.waitScreen('the agent started with its prompt', (text) => text.includes('stub agent ready') && text.includes('review the task'));
    const status = await waitFor('the page reporting the tab', async () => {
      const answer = await call('get_session_status', { session_ids: [id] });
      const row = answer.data?.sessions?.[0];
      return row && row.state !== 'unknown' && row.state !== 'dead' && row.contextPercent !== null ? answer.data : null;
    }, 60000);
    assert.equal(status.sessions[0].title, 'review the task');
    assert.match(status.sessions[0].state, /^(running|idle)$/);
    // Read off the agent's screen by the page: the status line's 40% left is 60% used.
    assert.equal(status.sessions[0].contextPercent, 60);
    assert.equal(status.sessions[0].queued, 0);
    assert.equal(typeof status.snapshotAgeSec, 'number');
    await app.screenshot(join(BUILD_DIR, 'frontend', 'mcp-orchestration.png'));

    // A session Codex recorded earlier, with a model provider its configuration has lost since,
    // in a folder of its own (the usage strip of a Codex tab takes its folder's newest session).
    const goneId = '77777777-8888-4999-8aaa-bbbbbbbbbbbb';
    const oldProject = join(app.dir, 'old-project');
    mkdirSync(oldProject);
    const gone = codexRollout(goneId, oldProject, [{ user: 'Codex: an old task', assistant: 'Old answer.' }]);
    mkdirSync(join(app.home, dirname(gone.path)), { recursive: true });
    writeFileSync(join(app.home, gone.path), gone.text.replace('"model_provider":"openai"', '"model_provider":"gone-provider"'));

    // Codex's configuration starts the Tarnlex MCP server over stdio, so the tab's session id can
    // reach it; the person starts Codex in the folder from the side panel.
    mkdirSync(join(app.home, '.codex'), { recursive: true });
    writeFileSync(join(app.home, '.codex', 'config.toml'), '[mcp_servers.tarnlex]\ncommand = "tarnlex-mcp"\n');
    const dialog = { role: 'dialog', name: 'New agent terminal' };
    await app.clickRole('tab', 'Terminals');
    await app.clickRole('button', 'Start Codex in a terminal');
    await app.clearRole('textbox', 'Project folder', dialog);
    await app.typeRole('textbox', 'Project folder', project, dialog);
    await app.clickRole('button', 'Start', dialog);
    const codexTab = await waitFor('the Codex tab', () =>
      app.script<string | null>("const t = Array.from(document.querySelectorAll('[role=tab][data-pid]')).find((x) => x.textContent.startsWith('Codex') && x.dataset.pid !== '-1'); return t ? t.dataset.session : null"), 60000);
    await app.waitScreen('Codex told its session', (text) => text.includes(`stub codex ready: -c mcp_servers.tarnlex.env.TARNLEX_SESSION_ID=${codexTab}`));

    // With Codex in front, an agent's start that names no tool starts Codex.
    const follow = await call('start_agent_session', { project_path: project, prompt: 'follow the front tab' });
    assert.equal(follow.ok, true, JSON.stringify(follow));
    const followId = follow.data.sessionId as string;
    await waitFor('the new session recorded with the front tab\'s tool', async () =>
      (await app.script<{ id: string; provider_id: string }[]>("return window.tarnlex.invoke('list_sessions', {})")).find((r) => r.id === followId)?.provider_id === 'codex' || null);

    // The session recorded with the lost provider resumes, once the person agrees, with the
    // provider Codex falls back to.
    await app.clickRole('button', 'Start Codex in a terminal');
    await app.clearRole('textbox', 'Project folder', dialog);
    await app.typeRole('textbox', 'Project folder', oldProject, dialog);
    await app.script("const s = Array.from(document.querySelectorAll('dialog select')).find((x) => x.closest('label')?.textContent.includes('Mode')); s.value = 'resume'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
    await app.typeRole('textbox', 'Session id', goneId, dialog);
    await app.clickRole('button', 'Start', dialog);
    // Until the question comes, what the page shows instead (a refusal, another dialog) is kept
    // for the failure.
    await waitFor('the question about the provider', async () => {
      if (await app.hasRole('button', 'Resume with openai')) return true;
      const said = (await app.messages()).join(' | ');
      const open = await app.script<string>("return Array.from(document.querySelectorAll('dialog')).map((d) => `${d.open}:${d.getAttribute('aria-label')}`).join(' | ')");
      throw new Error(`messages: ${said}; dialogs: ${open}`);
    });
    await app.clickRole('button', 'Resume with openai');
    await app.waitScreen('the resume with the fallback provider', (text) => text.includes('model_provider="openai"') && text.includes(goneId));
    await app.screenshot(join(BUILD_DIR, 'frontend', 'terminals-codex-resume.png'));
  });
});
