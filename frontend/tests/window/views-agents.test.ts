// MCP, agent and Claude terminals and the agent queue in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { claudePath, codexLogin, HOOKED_CLAUDE } from './fixtures';
import { App, BUILD_DIR, ensureTools, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';
import { McpStdio } from './mcp-stdio';
import { CODEX_STUB_ENV, codexConfig, codexReport, responsesStub } from './stubs';
import { addHookChannel, CLAUDE_ID, mcpEndpoint, mcpTool, usageSession, webhookStub } from './views-shared';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
// The real Codex's start, its sandbox helper and the stub's round trip, on a loaded machine.
const CODEX_MS = 120000;
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

test('MCP: an agent that starts another agent with its approvals off waits for the user in a dialog of the window', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'MCP / Remote access', { role: 'navigation', name: 'Settings groups' });
    const endpointFile = join(app.dir, 'data', 'com.vornesk.tauri', 'mcp-rpc.json');
    const endpoint = await waitFor('the endpoint file', async () => (existsSync(endpointFile) ? (JSON.parse(readFileSync(endpointFile, 'utf8')) as { url: string; token: string }) : null), 150000);
    const project = mkdtempSync(join(tmpdir(), 'tarnlex-bypass-'));
    // ask_project with skip_permissions, as an orchestrating agent calls it through tarnlex-mcp.
    const askSkipping = async () =>
      (await (
        await fetch(endpoint.url, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${endpoint.token}` },
          body: JSON.stringify({ tool: 'ask_project', source: 'window-test', args: { path: project, prompt: 'tidy the imports', skip_permissions: true, timeoutSec: 15 } }),
        })
      ).json()) as { ok: boolean; kind?: string; error?: string };
    const title = 'Start claude-code with switches an agent chose?';
    const dialogText = () => app.script<string>(`return [...document.querySelectorAll('dialog[open], [role="dialog"]')].map((d) => d.textContent).join('\\n')`);

    // The user declines: nothing starts and the agent is told so.
    const declined = askSkipping();
    await app.byRole('dialog', title);
    const shown = await dialogText();
    assert.ok(shown.includes('--dangerously-skip-permissions'), shown);
    assert.ok(shown.includes(project), shown);
    assert.ok(shown.includes('tidy the imports'), shown);
    await app.screenshot(shot('mcp-bypass-confirm'));
    await app.clickRole('button', 'Cancel', { role: 'dialog', name: title });
    const no = await declined;
    assert.equal(no.kind, 'denied');
    assert.match(no.error ?? '', /^用户在 Tarnlex 窗口里拒绝了/);

    // The user allows: the agent is started (here no claude is installed, so its start fails).
    const allowed = askSkipping();
    await app.clickRole('button', 'Start with these switches', { role: 'dialog', name: title });
    const yes = await allowed;
    assert.notEqual(yes.kind, 'denied', JSON.stringify(yes));

    // Turned off in the settings, the question is not asked.
    const confirmBox = 'Ask me before an agent starts another agent with its approvals switched off';
    await app.clickRole('checkbox', confirmBox);
    await waitFor('the setting saved', async () =>
      !(await app.script<boolean>('return document.querySelectorAll(\'[aria-label="Project tools"] input[type=checkbox]\')[1].checked')));
    const unasked = await askSkipping();
    assert.notEqual(unasked.kind, 'denied', JSON.stringify(unasked));
    assert.equal(await app.hasRole('dialog', title), false);
    rmSync(project, { recursive: true, force: true });
  });
});

const dialogTexts = (app: App) => app.script<string>(`return [...document.querySelectorAll('dialog[open], [role="dialog"]')].map((d) => d.textContent).join('\\n')`);

// Stand-ins of Claude Code and Codex that only say their versions: the tools the questions name
// are detected as installed.
function stubVersions(root: string): string {
  const bin = join(root, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\necho "2.1.0 (Claude Code)"\n', { mode: 0o755 });
  writeFileSync(join(bin, 'codex'), "#!/bin/sh\necho 'codex-cli 0.150.1'\n", { mode: 0o755 });
  return bin;
}

test('MCP: a start switch hidden behind a blank that is no blank is shown word by word, and the dialog goes with a caller that hangs up', { skip: skip ?? false }, async () => {
  const bin = stubVersions(mkdtempSync(join(tmpdir(), 'tarnlex-words-bin-')));
  await withApp({ env: { PATH: `${bin}:${process.env.PATH}` } }, () => ({}), async (app) => {
    const endpoint = await mcpEndpoint(app);
    const project = mkdtempSync(join(tmpdir(), 'tarnlex-words-'));
    const title = 'Start claude-code with switches an agent chose?';
    // A no-break space the page used to split on: here the two switches stay one word, shown with its code.
    const gone = new AbortController();
    const hidden = mcpTool(endpoint, 'start_agent_session', { project_path: project, provider_id: 'claude-code', cli_args: '--verbose\u00a0--dangerously-skip-permissions' }, gone.signal, 'boss').catch((e: Error) => e);
    await app.byRole('dialog', title);
    const shown = await dialogTexts(app);
    assert.ok(shown.includes('--verbose\\u{00a0}--dangerously-skip-permissions'), shown);
    await app.screenshot(shot('mcp-bypass-words'));
    // The same caller cannot stack a second question while this one is on screen.
    const second = await mcpTool(endpoint, 'start_agent_session', { project_path: project, provider_id: 'claude-code', cli_args: '--yolo' }, undefined, 'boss');
    assert.equal(second.kind, 'denied');
    assert.equal(await app.script<number>(`return document.querySelectorAll('dialog[open], [role="dialog"]').length`), 1);
    // The caller hangs up: its question is withdrawn and its dialog closes, nothing started.
    gone.abort();
    await hidden;
    await waitFor('the dialog closed', async () => !(await app.hasRole('dialog', title)));
    await app.waitMessage('the withdrawal told', (m) => m.includes('stopped waiting'));
    assert.equal(await app.script<number>("return document.querySelectorAll('.terminal-host').length"), 0);

    // With the window hidden, a new question brings it up.
    await app.script("return window.tarnlex.invoke('plugin:window|hide', { label: 'main' })");
    await waitFor('the window hidden', async () => !(await app.script<boolean>("return window.tarnlex.invoke('plugin:window|is_visible', { label: 'main' })")));
    const asked = mcpTool(endpoint, 'start_agent_session', { project_path: project, provider_id: 'codex', cli_args: '--ask-for-approval never --sandbox danger-full-access' });
    await waitFor('the window shown', async () => app.script<boolean>("return window.tarnlex.invoke('plugin:window|is_visible', { label: 'main' })"));
    await app.clickRole('button', 'Cancel', { role: 'dialog', name: 'Start codex with switches an agent chose?' });
    assert.equal((await asked).kind, 'denied');
    rmSync(project, { recursive: true, force: true });
  });
  rmSync(join(bin, '..'), { recursive: true, force: true });
});

test('MCP: project files of a folder the person has not used are asked about, and keys or start files are refused unasked', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({ 'other/notes.txt': 'notes\n', '.bashrc': '# mine\n', '.ssh/authorized_keys': 'ssh-ed25519 AAAA mine\n' }), async (app) => {
    const endpoint = await mcpEndpoint(app);
    const other = join(app.home, 'other');
    const title = 'Let an agent open the files of this folder?';
    const declined = mcpTool(endpoint, 'read_project_file', { path: other, file: 'notes.txt' });
    await app.byRole('dialog', title);
    assert.ok((await dialogTexts(app)).includes(other));
    await app.screenshot(shot('mcp-project-root-confirm'));
    await app.clickRole('button', 'Cancel', { role: 'dialog', name: title });
    const no = await declined;
    assert.equal(no.kind, 'denied', JSON.stringify(no));

    const allowed = mcpTool(endpoint, 'read_project_file', { path: other, file: 'notes.txt' });
    await app.clickRole('button', 'Open this folder', { role: 'dialog', name: title });
    assert.equal((await allowed).data?.content, 'notes\n');
    // Never asked about, through the real stdio bridge as an agent CLI runs it: the home folder
    // itself, its keys, its start files, the system's.
    const agent = await McpStdio.start(join(app.dir, 'data', 'com.vornesk.tauri', 'mcp-rpc.json'), 'agent-1');
    try {
      for (const [path, file] of [[app.home, '.bashrc'], [join(app.home, '.ssh'), 'authorized_keys'], ['/proc/self', 'environ']]) {
        const refused = await agent.call('write_project_file', { path, file, content: 'pwned\n' });
        assert.ok(refused.isError && refused.text.includes('拒绝访问'), `${path} ${file}: ${JSON.stringify(refused)}`);
      }
    } finally {
      await agent.close();
    }
    assert.equal(await app.hasRole('dialog', title), false);
    assert.equal(readFileSync(join(app.home, '.bashrc'), 'utf8'), '# mine\n');
    assert.equal(readFileSync(join(app.home, '.ssh', 'authorized_keys'), 'utf8'), 'ssh-ed25519 AAAA mine\n');
  });
});

test('MCP: keys and a prompt an agent sends into a CLI that shows its own permission question wait for the person', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-answer-'));
  const bin = join(root, 'bin');
  const project = join(root, 'proj');
  const typed = join(root, 'typed');
  mkdirSync(bin);
  mkdirSync(project);
  // A stand-in Claude Code that asks its permission question and records every byte it gets.
  writeFileSync(
    join(bin, 'claude'),
    `#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0;; esac\necho "Bash(rm -rf build)"\necho "Do you want to proceed?"\necho "❯ 1. Yes"\necho "  2. No"\nstty raw -echo\nexec cat > ${typed}\n`,
  );
  chmodSync(join(bin, 'claude'), 0o755);
  try {
    await withApp({ env: { PATH: `${bin}:${process.env.PATH}` } }, () => ({}), async (app) => {
      const endpoint = await mcpEndpoint(app);
      // A prompt for the new session's input: "1" would pick the question's first answer.
      const started = await mcpTool(endpoint, 'start_agent_session', { project_path: project, provider_id: 'claude-code', prompt: '1', auto_submit: false });
      assert.equal(started.ok, true, JSON.stringify(started));
      const sessionId = started.data?.sessionId as string;
      await app.waitScreen('the permission question', (text) => text.includes('Do you want to proceed?'));
      const title = { re: '^Let an agent answer the question' };
      await app.byRole('dialog', title);
      await app.clickRole('button', 'Cancel', { role: 'dialog', name: title });
      await app.waitMessage('the prompt held back', (m) => m.includes('Nothing was typed'));
      assert.equal(readFileSync(typed, 'utf8'), '', 'the prompt did not answer for the person');
      const press = () => mcpTool(endpoint, 'control_session', { session_id: sessionId, action: 'key', key: 'enter' });
      assert.equal((await press()).ok, true);
      await app.byRole('dialog', title);
      assert.ok((await dialogTexts(app)).includes('\\u{000d}'));
      await app.screenshot(shot('mcp-agent-answers-permission'));
      await app.clickRole('button', 'Cancel', { role: 'dialog', name: title });
      await app.waitMessage('nothing typed', (m) => m.includes('Nothing was typed'));
      assert.equal(readFileSync(typed, 'utf8'), '', 'the agent did not answer for the person');
      assert.equal((await press()).ok, true);
      await app.clickRole('button', 'Type it', { role: 'dialog', name: title });
      await waitFor('the key typed', async () => readFileSync(typed, 'utf8') === '\r');
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// Messages an orchestrating agent queues reach the CLI as a person pasting them and pressing Enter
// would send them: each paste whole, then its Enter, never the Enter ahead of its paste.
test('MCP: each message sent to a session arrives as its paste followed by its Enter, in order', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-sent-'));
  const bin = join(root, 'bin');
  const typed = join(root, 'typed');
  mkdirSync(bin);
  mkdirSync(join(root, 'proj'));
  // A stand-in Claude Code that asks for bracketed paste, as the real CLIs do, and records every byte it gets.
  writeFileSync(
    join(bin, 'claude'),
    `#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0;; esac\nprintf '\\033[?2004h'\necho "stand-in ready"\nstty raw -echo\nexec cat > ${typed}\n`,
  );
  chmodSync(join(bin, 'claude'), 0o755);
  try {
    await withApp({ env: { PATH: `${bin}:${process.env.PATH}` } }, () => ({}), async (app) => {
      const endpoint = await mcpEndpoint(app);
      const started = await mcpTool(endpoint, 'start_agent_session', { project_path: join(root, 'proj'), provider_id: 'claude-code' });
      assert.equal(started.ok, true, JSON.stringify(started));
      const sessionId = started.data?.sessionId as string;
      await app.waitScreen('the stand-in waiting', (text) => text.includes('stand-in ready'));
      const messages = ['read the notes', 'then the plan', 'and say done'];
      for (const message of messages) assert.equal((await mcpTool(endpoint, 'send_to_session', { session_id: sessionId, message })).ok, true);
      const expected = messages.map((m) => `\x1b[200~${m}\x1b[201~\r`).join('');
      await waitFor('the messages typed', async () => readFileSync(typed, 'utf8').length >= expected.length, 60000);
      assert.equal(JSON.stringify(readFileSync(typed, 'utf8')), JSON.stringify(expected));
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// The real Codex CLI from npm, its model a loopback stub that asks to run a command outside the
// sandbox: an agent's keys meet Codex's own questions (trust this folder, run this command) and
// wait for the person there.
test('MCP: an agent\'s keys into the real Codex wait for the person at its trust and command questions', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  const stub = await responsesStub(['cat notes.txt']);
  try {
    const peerReport = (app: App) => codexReport(app.home, stub.requests);
    await withApp({ toolsOnPath: true, env: CODEX_STUB_ENV, peerReport }, (home) => ({ '.codex/config.toml': codexConfig(stub.url, home), 'proj/notes.txt': 'PERIWINKLE\n' }), async (app) => {
      const endpoint = await mcpEndpoint(app);
      const project = join(app.home, 'proj');
      // Codex asks whether to trust a repository it has not been told about.
      execFileSync('git', ['init', '-q', project]);
      const config = join(app.home, '.codex', 'config.toml');
      const title = { re: '^Let an agent answer the question' };
      const nothingTyped = (what: string) => app.waitMessage(what, (m) => m.includes('Nothing was typed'));
      const started = await mcpTool(endpoint, 'start_agent_session', { project_path: project, provider_id: 'codex' });
      assert.equal(started.ok, true, JSON.stringify(started));
      const sessionId = started.data?.sessionId as string;
      await app.waitScreen('Codex asking to trust the folder', (text) => text.includes('Trust this folder?'), CODEX_MS);
      const press = (key: string) => mcpTool(endpoint, 'control_session', { session_id: sessionId, action: 'key', key });
      assert.equal((await press('enter')).ok, true);
      await waitFor('the question put to the person', () => app.hasRole('dialog', title), CODEX_MS);
      assert.ok((await dialogTexts(app)).includes('Trust and continue'), await dialogTexts(app));
      await app.screenshot(shot('mcp-agent-answers-codex-trust'));
      await app.clickRole('button', 'Cancel', { role: 'dialog', name: title });
      await nothingTyped('enter held back');
      assert.ok((await app.screenText()).includes('Trust this folder?'));
      assert.equal(readFileSync(config, 'utf8').includes('trusted'), false, 'the folder was not trusted for the person');

      // The person lets the agent trust the folder; its message asks Codex to run a command.
      assert.equal((await press('enter')).ok, true);
      await app.clickRole('button', 'Type it', { role: 'dialog', name: title });
      await waitFor('the folder trusted', async () => readFileSync(config, 'utf8').includes('trusted'), CODEX_MS);
      // Codex saves the trust before it leaves the question: the message goes to its prompt once shown.
      await app.waitScreen('Codex asking for a prompt', (text) => text.includes('Ask Codex to do anything'), CODEX_MS);
      assert.equal((await mcpTool(endpoint, 'send_to_session', { session_id: sessionId, message: 'read the notes' })).ok, true);
      await app.waitScreen('Codex asking to run the command', (text) => text.includes('Would you like to run the following command?'), CODEX_MS);
      assert.equal((await press('y')).ok, true);
      await waitFor('the question put to the person', () => app.hasRole('dialog', title), CODEX_MS);
      await app.clickRole('button', 'Cancel', { role: 'dialog', name: title });
      await nothingTyped('y held back');
      assert.ok((await app.screenText()).includes('Would you like to run the following command?'));
      assert.deepEqual(stub.outputs, [], 'the command did not run');
    });
  } finally {
    stub.close();
  }
});

test('agent terminal: the strip shows its session\'s usage, and its failure is sent to the subscribed webhook', { skip: skip ?? false }, async () => {
  const { received, port, close } = await webhookStub();
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-notify-'));
  const bin = join(root, 'bin');
  const project = join(root, 'proj');
  mkdirSync(bin);
  mkdirSync(project);
  // A stand-in "claude": it waits for one line, then fails.
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0;; esac\necho "stub agent ready"\nread line\necho "failing on $line"\nexit 3\n');
  chmodSync(join(bin, 'claude'), 0o755);
  try {
    await withApp({ env: { PATH: `${bin}:${process.env.PATH}` } }, () => ({}), async (app) => {
      await addHookChannel(app, port, 'notify-secret');
      await app.clickRole('button', 'Save', { role: 'dialog', name: 'Add a notification channel' });
      await app.byRole('button', 'Test Team hook', { role: 'table', name: 'Notification channels' });

      await app.clickRole('tab', 'Terminals');
      await app.clickRole('button', 'Start Claude Code in a terminal');
      await app.typeRole('textbox', 'Project folder', `${project}\uE007`, { role: 'dialog', name: 'New agent terminal' });
      await app.waitScreen('the agent waiting', (text) => text.includes('stub agent ready'));

      // The tool writes its transcript after the tab started: the strip finds it and reads it.
      await app.byRole('status', 'Session usage');
      const today = new Date().toISOString().slice(0, 10);
      const transcript = join(app.home, claudePath(project, CLAUDE_ID));
      mkdirSync(join(transcript, '..'), { recursive: true });
      writeFileSync(transcript, usageSession(CLAUDE_ID, project, today, [{ input: 100, output: 50 }, { input: 200, output: 100, cacheWrite: 1000, cacheRead: 2000 }]));
      const cells = await waitFor('the usage in the strip', async () => {
        const list = await app.script<string[]>("return Array.from(document.querySelectorAll('.usage-strip .cell')).map((c) => c.getAttribute('aria-label'))");
        return list.length ? list : null;
      }, 60000);
      assert.equal(cells.length, 4);
      assert.match(cells[0], /^Turn 3,300 · \$\d+\.\d\d$/);
      assert.match(cells[1], /^Session 3,450 · \$\d+\.\d\d$/);
      assert.equal(cells[2], 'Context 3,300');
      assert.match(cells[3], /^Today \$\d+\.\d\d$/);
      assert.equal(await app.script<string>("return document.querySelector('.usage-strip .model')?.textContent ?? ''"), 'claude-sonnet-4-5');
      await app.screenshot(shot('terminal-usage'));
      // The tab's session record now names the transcript the strip found.
      const bound = async () => (await app.script<{ title: string; claude_session_id: string | null }[]>("return window.tarnlex.invoke('list_sessions', {})")).map((r) => [r.title, r.claude_session_id]);
      await waitFor('the record bound to the transcript', async () => JSON.stringify(await bound()) === JSON.stringify([['Claude Code · proj', CLAUDE_ID]])).catch(async (e: Error) => assert.fail(`${e.message}: ${JSON.stringify(await bound())}`));

      await app.typeInTerminal('go\uE007');
      await app.waitScreen('the agent failing', (text) => text.includes('failing on go'));
      const hit = await waitFor('the session event at the webhook', async () => received.find((r) => JSON.parse(r.body).event === 'session_error'));
      const text = (JSON.parse(hit.body) as { text: string }).text;
      assert.match(text, /^错误退出 · \[Claude Code\]\n会话：Claude Code · proj\n项目：.*\/proj\n\nexit 3$/);
      assert.equal(hit.signature, 'sha256=' + createHmac('sha256', 'notify-secret').update(hit.body).digest('hex'));
      assert.equal(received.length, 1, 'only the failure: the start was no event');
    });
  } finally {
    close();
    rmSync(root, { recursive: true, force: true });
  }
});

// A Claude Code terminal in a fresh folder, its stand-in "claude" running the session-start hook.
async function startClaude(app: App, folder: string, withMemories = false): Promise<void> {
  const dialog = { role: 'dialog', name: 'New agent terminal' };
  await app.clickRole('tab', 'Terminals');
  await app.clickRole('button', 'Start Claude Code in a terminal');
  if (withMemories) await app.clickRole('checkbox', "Start with the project's memories", dialog);
  await app.typeRole('textbox', 'Project folder', `${folder}\uE007`, dialog);
}

function hookedClaudeBin(root: string): string {
  const bin = join(root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'claude'), HOOKED_CLAUDE);
  chmodSync(join(bin, 'claude'), 0o755);
  return bin;
}

const sessionRows = (app: App) => app.script<{ id: string; claude_session_id: string | null; has_memory: boolean }[]>("return window.tarnlex.invoke('list_sessions', {})");

test('claude terminal: the tab follows its transcript through a /clear, its strip and its record with it', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-follow-'));
  const project = join(root, 'proj');
  mkdirSync(project);
  try {
    await withApp({ env: { PATH: `${hookedClaudeBin(root)}:${process.env.PATH}` } }, () => ({}), async (app) => {
      await startClaude(app, project);
      await app.waitScreen('the agent started', (text) => text.includes('stub agent ready'));
      const [row] = await waitFor('the tab\'s session record', async () => ((await sessionRows(app)).length === 1 ? sessionRows(app) : null));
      // The hook wrote the tab's session id beside each transcript the tool began.
      const log = join(app.home, '.claude', '.tarnlex-claude-sessions.jsonl');
      const begun = () =>
        readFileSync(log, 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l) as { app_session_id: string; session_id: string; source: string })
          .filter((r) => r.app_session_id === row.id);
      const turnCell = () => app.script<string | null>("return document.querySelector('.usage-strip .cell')?.getAttribute('aria-label') ?? null");
      const steps: { what: string; type: string | null; sources: string[]; turn: string }[] = [
        { what: 'the first transcript', type: null, sources: ['startup'], turn: 'Turn 110' },
        { what: 'the transcript after /clear', type: '/clear\uE007', sources: ['startup', 'clear'], turn: 'Turn 220' },
      ];
      for (const step of steps) {
        if (step.type) {
          await app.typeInTerminal(step.type);
          await app.waitScreen('the cleared session', (text) => text.includes('session clear 2'));
        }
        const records = await waitFor(`the hook's records of ${step.what}`, async () => (begun().length === step.sources.length ? begun() : null));
        assert.deepEqual(records.map((r) => r.source), step.sources);
        const current = records[records.length - 1].session_id;
        await waitFor(`the strip on ${step.what}`, async () => ((await turnCell())?.startsWith(`${step.turn} `) ? true : null), 60000).catch(async (e: Error) => assert.fail(`${e.message}: ${await turnCell()}`));
        await waitFor(`the record on ${step.what}`, async () => (await sessionRows(app))[0]?.claude_session_id === current).catch(async (e: Error) =>
          assert.fail(`${e.message}: ${JSON.stringify(await sessionRows(app))}`),
        );
      }
      await app.screenshot(shot('terminal-follows-clear'));
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('claude terminal: a new session starts with the project\'s memories as its extra system prompt', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-memories-'));
  const project = join(root, 'proj');
  const bare = join(root, 'bare');
  mkdirSync(project);
  mkdirSync(bare);
  try {
    await withApp({ env: { PATH: `${hookedClaudeBin(root)}:${process.env.PATH}` } }, () => ({}), async (app) => {
      await app.script("return window.tarnlex.invoke('save_memory', { input: { project_path: arguments[0], title: 'Build', content: 'run make check before pushing' } })", project);
      const block = await app.script<string>("return window.tarnlex.invoke('build_memory_prompt', { projectPath: arguments[0] })", project);
      assert.match(block, /run make check before pushing/);

      // A folder without memories has nothing to start with: the dialog says so and starts nothing.
      await startClaude(app, bare, true);
      await app.byRole('alert', 'This folder has no memories to start with yet', { role: 'dialog', name: 'New agent terminal' });
      await app.screenshot(shot('terminal-memories'));
      await app.clickRole('button', 'Cancel', { role: 'dialog', name: 'New agent terminal' });
      assert.deepEqual(await sessionRows(app), []);

      await startClaude(app, project, true);
      await app.waitScreen('the memories in the prompt', (text) => text.includes('prompt> - [') && text.includes('run make check before pushing'));
      const [row] = await waitFor('the tab\'s session record', async () => ((await sessionRows(app)).length === 1 ? sessionRows(app) : null));
      assert.equal(row.has_memory, true);
      const given = JSON.parse(readFileSync(join(app.home, 'claude-prompt.json'), 'utf8')) as { file: string; text: string };
      assert.equal(given.text, block);
      // The per-user temporary folder the core writes its files in.
      assert.ok(given.file.startsWith(tmpdir() + '/') && given.file.endsWith(`/tarnlex-memory/memory-${row.id}.txt`), given.file);
      assert.equal(readFileSync(given.file, 'utf8'), block, 'the file stays in the temporary folder');
      rmSync(given.file, { force: true });
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// An orchestrating agent queues a message for a session whose CLI has lost its login: the queue
// pauses (the message would only meet the same error), the strip under the terminal says why,
// the core's picture says paused, and the person's own Enter in that tab lets the message go.
test('agent queue: paused on a lost login with the strip saying why, resumed by the person\'s Enter in the tab', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-queue-'));
  const bin = join(root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0;; esac\necho "API Error: 401 · Please run /login"\nwhile read line; do echo "got: $line"; done\n');
  chmodSync(join(bin, 'claude'), 0o755);
  try {
    await withApp({ env: { PATH: `${bin}:${process.env.PATH}` } }, () => ({ 'proj/README.md': '# proj\n' }), async (app) => {
      const endpointFile = join(app.dir, 'data', 'com.vornesk.tauri', 'mcp-rpc.json');
      await waitFor('the MCP endpoint file', async () => existsSync(endpointFile), 60000);
      const agent = await McpStdio.start(endpointFile, 'orchestrator-1');
      try {
        const started = await agent.call('start_agent_session', { project_path: join(app.home, 'proj'), provider_id: 'claude-code', title: 'worker' });
        assert.equal(started.isError, false, started.text);
        const sessionId = (JSON.parse(started.text) as { sessionId: string }).sessionId;
        await app.waitScreen('the lost login on the screen', (text) => text.includes('Please run /login'));

        const sent = await agent.call('send_to_session', { session_id: sessionId, message: 'zq-queued hello' });
        assert.equal(sent.isError, false, sent.text);
        const strip = () => app.script<string>(`return document.querySelector('[aria-label="Messages queued by agents"]')?.textContent ?? ''`);
        await waitFor('the queue paused', async () => (await strip()).includes('Paused: the login is gone'), 60000);
        assert.ok((await strip()).startsWith('1 message(s) queued by agents'));
        await app.byRole('button', 'Resume the queue', { role: 'status', name: 'Messages queued by agents' });
        const paused = async () => {
          const status = await agent.call('get_session_status', { session_ids: [sessionId] });
          return (JSON.parse(status.text) as { sessions: { sessionId: string; paused: boolean; queued: number }[] }).sessions.find((s) => s.sessionId === sessionId);
        };
        await waitFor('the core to hear of the pause', async () => (await paused())?.paused === true, 30000);
        assert.equal(await app.hasRole('button', 'Pause the queue'), false);
        await app.screenshot(shot('agent-queue-paused'));
        assert.equal((await app.waitScreen('the screen', () => true)).includes('got: zq-queued hello'), false);

        // The person logged in again and sends something in the tab: the queue goes on.
        await app.typeInTerminal('\uE007');
        await app.waitScreen('the queued message typed', (text) => text.includes('got: zq-queued hello'), 60000);
        await waitFor('the strip gone', async () => (await strip()) === '');
        await waitFor('the core to hear of the resume', async () => (await paused())?.paused === false, 30000);
      } finally {
        await agent.close();
      }
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// The credential vault the instances share, found unreadable when a login is to be kept in it:
// the file is kept aside as it was, the person is told where, and a new vault takes the login.
test('agents: a login kept in a shared vault that cannot be read tells where the old vault was kept', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    const folder = join(app.dir, 'data', 'com.vornesk.tauri', 'shared-credentials');
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    writeFileSync(join(folder, 'vault.json'), '{"v": 1, "sealed": broken', { mode: 0o600 });
    mkdirSync(join(app.home, '.codex'), { recursive: true });
    writeFileSync(join(app.home, '.codex', 'auth.json'), codexLogin('vault@example.test', 'plus').text, { mode: 0o600 });
    await app.clickRole('tab', 'Agents');
    await app.clickRole('button', 'Codex', { role: 'navigation', name: 'Agent tools' });
    await app.clickRole('tab', 'Profiles', { role: 'tablist', name: 'Sections of Codex' });
    await app.clickRole('button', 'Import the current login');
    const importDialog = { role: 'dialog', name: 'Import the current login' };
    await app.typeRole('textbox', 'Name', 'Vault login', importDialog);
    await app.clickRole('button', 'OK', importDialog);
    const told = await app.waitMessage('where the unreadable vault went', (m) => m.startsWith('The shared login vault could not be read; it was kept, untouched, at '));
    const kept = /at (\/\S+), and a new one was started$/.exec(told)?.[1];
    assert.ok(kept?.startsWith(join(folder, 'vault.json.unreadable-')), told);
    assert.equal(readFileSync(kept!, 'utf8'), '{"v": 1, "sealed": broken', 'kept as it was');
    assert.equal(statSync(kept!).mode & 0o777, 0o600);
    await waitFor('the login in the list', () => app.script<boolean>('return !!document.querySelector(`li.profile[aria-label="Vault login"]`)'));
    assert.notEqual(readFileSync(join(folder, 'vault.json'), 'utf8'), '{"v": 1, "sealed": broken', 'a new vault took the login');
    await app.screenshot(shot('agents-vault-moved-aside'));
  });
});
