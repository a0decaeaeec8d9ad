// The Agents area in the real window, in a temporary HOME, against loopback stubs and the real
// agent CLIs from npm.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { App, BUILD_DIR, ensureTools, sharedXvfb, skipReason, TOOLS_DIR, waitFor, withApp } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const run = promisify(execFile);

const KEY_A = 'sk-ant-api03-stub-aaaaaaaaaaaaaaaaAAAA';
const KEY_B = 'sk-ant-api03-stub-bbbbbbbbbbbbbbbbBBBB';

// Answers /v1/messages as the provider does, for the one key it knows.
async function anthropicStub(): Promise<{ url: string; keys: string[]; close: () => void }> {
  const keys: string[] = [];
  const server = createServer((req: IncomingMessage, res) => {
    req.resume();
    req.on('end', () => {
      const key = String(req.headers['x-api-key'] ?? '');
      keys.push(key);
      if (req.method !== 'POST' || req.url !== '/v1/messages') {
        res.writeHead(404, { 'Content-Type': 'application/json' }).end('{"type":"error","error":{"type":"not_found_error","message":"not found"}}');
      } else if (key !== KEY_A) {
        res.writeHead(401, { 'Content-Type': 'application/json' }).end('{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}');
      } else {
        res
          .writeHead(200, { 'Content-Type': 'application/json' })
          .end(JSON.stringify({ id: 'msg_stub', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5', content: [{ type: 'text', text: 'pong' }], stop_reason: 'end_turn', usage: { input_tokens: 1, output_tokens: 1 } }));
      }
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return { url: `http://127.0.0.1:${(server.address() as { port: number }).port}`, keys, close: () => server.close() };
}

// A tool's own listing of its MCP servers, run as the user would in that HOME.
async function toolList(tool: string, home: string): Promise<string> {
  const env = { PATH: process.env.PATH ?? '', HOME: home, DISABLE_AUTOUPDATER: '1', DISABLE_TELEMETRY: '1', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', GEMINI_CLI_NO_RELAUNCH: 'true' };
  const r = await run(join(TOOLS_DIR, 'bin', tool), ['mcp', 'list'], { env, cwd: home, timeout: 120000 }).catch((e: { stdout?: string; stderr?: string }) => ({ stdout: e.stdout ?? '', stderr: e.stderr ?? '' }));
  return `${r.stdout}${r.stderr}`;
}

async function openTool(app: App, name: string): Promise<void> {
  await app.clickRole('button', name, { role: 'navigation', name: 'Agent tools' });
  await waitFor(`the page of ${name}`, () => app.script<boolean>('return document.querySelector(".agent-page h2")?.textContent === arguments[0]', name));
}

async function section(app: App, tool: string, title: string): Promise<void> {
  await app.clickRole('tab', title, { role: 'tablist', name: `Sections of ${tool}` });
}

async function fill(app: App, label: string, text: string): Promise<void> {
  await app.clearRole('textbox', label);
  await app.typeRole('textbox', label, text);
}

async function createProfile(app: App, name: string, baseUrl: string, key: string): Promise<void> {
  await app.clickRole('button', 'New profile');
  await app.byRole('dialog', 'New profile for Claude Code');
  await fill(app, 'Name', name);
  await fill(app, 'Base URL', baseUrl);
  await app.type('dialog input[type=password]', key);
  await app.clickRole('button', 'Save', { role: 'dialog', name: 'New profile for Claude Code' });
  await app.byRole('listitem', name, { role: 'list', name: 'Profiles of Claude Code' });
}

async function addStdioServer(app: App, tool: string, name: string): Promise<void> {
  await section(app, tool, 'MCP servers');
  await app.clickRole('button', 'Add a server');
  const dialog = { role: 'dialog', name: `Add an MCP server to ${tool}` };
  await app.typeRole('textbox', 'Server name', name, dialog);
  await app.typeRole('textbox', 'Command', 'node', dialog);
  await app.typeRole('textbox', 'Arguments', '-e\nprocess.exit(0)', dialog);
  await app.clickRole('button', 'Save', dialog);
  await app.byRole('listitem', name, { role: 'list', name: `MCP servers of ${tool}` });
}

const TOOLS = ['Claude Code', 'Codex', 'Gemini CLI', 'OpenCode', 'Kimi Code', 'Grok', 'CodeBuddy', 'Antigravity', 'Pi'];

test('agents: profiles tested and switched into the settings file, keys masked, MCP servers the tools list, a raw config refused, every page drawn', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  const stub = await anthropicStub();
  try {
    await withApp(xvfb(), { toolsOnPath: true }, async (app) => {
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'Claude Code');
      await createProfile(app, 'Stub A', stub.url, KEY_A);
      await createProfile(app, 'Stub B', 'http://127.0.0.1:9', KEY_B);
      const html = () => app.script<string>('return document.documentElement.outerHTML');
      for (const key of [KEY_A, KEY_B]) assert.ok(!(await html()).includes(key.slice(0, 20)), 'a key is in the page');

      await app.clickRole('button', 'Test Stub A');
      const result = await waitFor('the test result', async () => {
        const text = await app.script<string>('return document.querySelector("[aria-label=\'Test result of Stub A\']")?.textContent ?? ""');
        return text && !text.includes('Testing') ? text : null;
      }, 60000);
      assert.match(result, /Connected · \d+ ms · HTTP 200/);
      assert.deepEqual(stub.keys, [KEY_A]);

      await app.clickRole('button', 'Reveal the key of Stub A');
      await waitFor('the revealed key', async () => (await html()).includes(KEY_A));
      await app.clickRole('button', 'Hide the key of Stub A');
      await waitFor('the key hidden again', async () => !(await html()).includes(KEY_A));

      const settings = () => JSON.parse(readFileSync(join(app.home, '.claude', 'settings.json'), 'utf8')) as { env?: Record<string, string> };
      await app.clickRole('button', 'Switch to Stub A');
      await waitFor('Stub A in settings.json', async () => existsSync(join(app.home, '.claude', 'settings.json')) && settings().env?.ANTHROPIC_BASE_URL === stub.url);
      await app.clickRole('button', 'Switch to Stub B');
      await waitFor('Stub B in settings.json', async () => settings().env?.ANTHROPIC_BASE_URL === 'http://127.0.0.1:9');
      await waitFor('Stub B marked active', () => app.script<boolean>("return document.querySelector('.profile.active strong')?.textContent === 'Stub B'"));
      assert.ok(!(await html()).includes(KEY_B.slice(0, 20)), 'the active environment shows the key');
      await app.screenshot(shot('agents-claude-code'));

      // Rotation: both profiles in order; moving one is kept by the core.
      await section(app, 'Claude Code', 'Rotation');
      const order = () => app.script<string[]>("return [...document.querySelectorAll('.rotation-order > li')].map(li => li.getAttribute('aria-label'))");
      await waitFor('both profiles in the rotation order', async () => (await order()).length === 2);
      const [first, second] = await order();
      await app.clickRole('button', `Move ${second} up`);
      await waitFor('the new order', async () => (await order()).join() === [second, first].join());
      await section(app, 'Claude Code', 'Profiles');
      await section(app, 'Claude Code', 'Rotation');
      await waitFor('the order read back', async () => (await order()).join() === [second, first].join());
      await app.screenshot(shot('agents-rotation'));

      await addStdioServer(app, 'Claude Code', 'claude-demo');
      await openTool(app, 'Codex');
      await addStdioServer(app, 'Codex', 'codex-demo');
      await openTool(app, 'Gemini CLI');
      await addStdioServer(app, 'Gemini CLI', 'gemini-demo');
      const [claudeList, codexList, geminiList] = await Promise.all([toolList('claude', app.home), toolList('codex', app.home), toolList('gemini', app.home)]);
      assert.match(claudeList, /claude-demo/);
      assert.match(codexList, /codex-demo/);
      assert.match(geminiList, /gemini-demo/);

      // A syntax error in the raw settings is refused and the file stays as it was.
      const file = join(app.home, '.gemini', 'settings.json');
      const before = readFileSync(file, 'utf8');
      await section(app, 'Gemini CLI', 'Configuration');
      await app.byRole('textbox', 'settings.json of Gemini CLI');
      await app.type('.config-file .cm-content', '{oops ');
      await app.clickRole('button', 'Save settings.json');
      await app.byRole('alert', 'Why settings.json was not saved');
      assert.match(await app.script<string>("return document.querySelector('.config-file [role=alert]').textContent"), /settings\.json 未保存/);
      assert.equal(readFileSync(file, 'utf8'), before);
      await app.screenshot(shot('agents-gemini-config'));

      for (const name of TOOLS) {
        await openTool(app, name);
        await app.screenshot(shot(`agents-${name.toLowerCase().replace(/\s+/g, '-')}`));
      }
    });
  } finally {
    stub.close();
  }
});

test('agents: the guard asks through the window and a denial blocks the command', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    await app.clickRole('tab', 'Agents');
    await openTool(app, 'Claude Code');
    await section(app, 'Claude Code', 'More');
    await app.clickRole('checkbox', 'Guard installed');
    // The hooks editor reads the guard's hook the install added.
    await waitFor('the guard among the hooks', () => app.script<boolean>("return [...document.querySelectorAll('.hooks-table input')].some(i => i.value.includes('dangerous-command-guard'))"));
    const settings = join(app.home, '.claude', 'settings.json');
    type Groups = { hooks?: { command?: string }[] }[];
    const command = await waitFor('the guard in settings.json', async () => {
      if (!existsSync(settings)) return null;
      const groups = ((JSON.parse(readFileSync(settings, 'utf8')) as { hooks?: { PreToolUse?: Groups } }).hooks?.PreToolUse ?? []) as Groups;
      return groups.flatMap((g) => g.hooks ?? []).find((h) => h.command?.includes('dangerous-command-guard'))?.command ?? null;
    });
    // The hook as Claude Code runs it: its command line through the shell, the tool call on
    // standard input, the user's runtime folder.
    const hook = spawn('sh', ['-c', command], { env: { PATH: process.env.PATH, HOME: app.home, XDG_RUNTIME_DIR: join(app.dir, 'run') }, stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    hook.stderr.on('data', (d: Buffer) => (stderr += d.toString()));
    const exited = new Promise<number | null>((r) => hook.on('exit', (code) => r(code)));
    hook.stdin.end(JSON.stringify({ tool_name: 'Bash', tool_input: { command: 'rm -rf /srv/data' } }));

    const dialog = { role: 'dialog', name: 'Allow a dangerous command?' };
    // A hook that ends first was never answered through the window: its words say why.
    await Promise.race([app.byRole('dialog', 'Allow a dangerous command?'), exited.then((code) => Promise.reject(new Error(`the hook ended (${code}) before the prompt: ${stderr}`)))]);
    const shown = await app.script<string>("return document.querySelector('.danger-command')?.textContent ?? ''");
    assert.equal(shown, 'rm -rf /srv/data');
    await app.screenshot(shot('agents-danger-prompt'));
    await app.clickRole('button', 'Deny', dialog);
    assert.equal(await exited, 2);
    assert.match(stderr, /rm -rf \/srv\/data/);
    assert.equal(await app.hasRole('dialog', 'Allow a dangerous command?'), false);
  });
});

test('sync: a file exported with a password asks for it on import into a second data folder, then brings the profile', { skip: skip ?? false }, async () => {
  const file = join(mkdtempSync(join(tmpdir(), 'tarnlex-sync-')), 'export.json');
  const openSync = async (app: App) => {
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Sync', { role: 'navigation', name: 'Settings groups' });
  };
  try {
    await withApp(xvfb(), {}, async (app) => {
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'Claude Code');
      await createProfile(app, 'Synced', 'http://127.0.0.1:9', KEY_A);
      await openSync(app);
      await waitFor('the preview counting the profile', () => app.script<boolean>("return [...document.querySelectorAll('table[aria-label=\"What an export holds\"] tr')].some(r => r.textContent === 'api_profiles_count1')"));
      await app.typeRole('textbox', 'File to write', file);
      await app.type('section[aria-label="Export a sync file"] input[type=password]', 'correct horse');
      await app.clickRole('button', 'Export');
      await waitFor('the sync file', async () => existsSync(file));
      await app.screenshot(shot('settings-sync'));
    });
    const text = readFileSync(file, 'utf8');
    assert.ok(!text.includes(KEY_A) && !text.includes('Synced'), 'the file is not encrypted');

    await withApp(xvfb(), {}, async (app) => {
      await openSync(app);
      await app.typeRole('textbox', 'File to read', file);
      await app.clickRole('button', 'Import');
      const asked = await app.byRole('alert', { re: '请输入同步密码' });
      assert.ok(asked);
      await app.type('section[aria-label="Import a sync file"] input[type=password]', 'correct horse');
      await app.clickRole('button', 'Import');
      await app.byRole('table', 'What was imported');
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'Claude Code');
      await app.byRole('listitem', 'Synced', { role: 'list', name: 'Profiles of Claude Code' });
    });
  } finally {
    rmSync(dirname(file), { recursive: true, force: true });
  }
});

// A streaming Messages endpoint for the chat: "zq-tool" asks for a Read of the project's note and
// then answers from its result; "zq-long" sends one delta and holds the stream open until the
// client goes away (an interrupt); anything else gets a short text.
async function streamingStub(notePath: string): Promise<{ url: string; close: () => void }> {
  const server = createServer((req: IncomingMessage, res) => {
    let body = '';
    req.on('data', (d: Buffer) => (body += d.toString()));
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url?.startsWith('/v1/messages') || req.url.includes('count_tokens')) {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"input_tokens":1}');
        return;
      }
      const request = JSON.parse(body) as { messages: { role: string; content: string | { type: string; text?: string }[] }[] };
      const last = request.messages[request.messages.length - 1];
      const blocks = typeof last.content === 'string' ? [{ type: 'text', text: last.content }] : last.content;
      const text = blocks.filter((b) => b.type === 'text').map((b) => b.text ?? '').join('');
      const toolResult = blocks.some((b) => b.type === 'tool_result');
      const send = (event: string, data: unknown) => res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      send('message_start', { type: 'message_start', message: { id: 'msg_stub', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5', content: [], stop_reason: null, usage: { input_tokens: 1, output_tokens: 1 } } });
      const textBlock = (index: number, t: string) => {
        send('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
        send('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: t } });
      };
      if (text.includes('zq-long')) {
        textBlock(0, 'A long answer begins');
        return;  // held open until the client gives up
      }
      let stop = 'end_turn';
      if (text.includes('zq-tool') && !toolResult) {
        send('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'toolu_stub1', name: 'Read', input: {} } });
        send('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify({ file_path: notePath }) } });
        stop = 'tool_use';
      } else {
        textBlock(0, toolResult ? 'The note was read' : 'Hello from the stub');
      }
      send('content_block_stop', { type: 'content_block_stop', index: 0 });
      send('message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 5 } });
      send('message_stop', { type: 'message_stop' });
      res.end();
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return { url: `http://127.0.0.1:${(server.address() as { port: number }).port}`, close: () => server.close() };
}

test('chat: a Claude chat streams a reply and a tool call, and an interrupt ends a long reply', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  const project = mkdtempSync(join(tmpdir(), 'tarnlex-chat-'));
  const note = join(project, 'note.txt');
  writeFileSync(note, 'a note for the chat\n');
  const stub = await streamingStub(note);
  const env = {
    ANTHROPIC_BASE_URL: stub.url,
    ANTHROPIC_API_KEY: KEY_A,
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  };
  const chatText = (app: App) => app.script<string>('return document.querySelector("[role=log]")?.textContent ?? ""');
  const phase = (app: App) => app.script<string>('return document.querySelector(".chat-phase")?.textContent ?? ""');
  try {
    await withApp(xvfb(), { toolsOnPath: true, env }, async (app) => {
      try {
      await app.clickRole('tab', 'Chat');
      await app.typeRole('textbox', 'Project folder', `${project}\uE007`);
      await app.clickRole('button', 'New Claude chat');
      await waitFor('the chat to be ready', async () => (await phase(app)) === 'Ready', 60000);

      await app.typeRole('textbox', 'Message', 'say hello');
      await app.clickRole('button', 'Send');
      await waitFor('the streamed reply', async () => (await chatText(app)).includes('Hello from the stub'), 60000);
      await waitFor('the turn to end', async () => (await phase(app)) === 'Ready', 60000);

      await app.typeRole('textbox', 'Message', 'zq-tool');
      await app.clickRole('button', 'Send');
      await app.byRole('group', 'Tool call Read');
      await app.byRole('group', 'Tool result');
      await waitFor('the answer after the tool', async () => (await chatText(app)).includes('The note was read'), 60000);
      await waitFor('the turn to end', async () => (await phase(app)) === 'Ready', 60000);

      await app.typeRole('textbox', 'Message', 'zq-long');
      await app.clickRole('button', 'Send');
      await waitFor('the long reply to start', async () => (await chatText(app)).includes('A long answer begins') && (await phase(app)) === 'Replying', 60000);
      await app.screenshot(shot('chat'));
      await app.clickRole('button', 'Interrupt');
      await waitFor('the interrupted turn to end', async () => (await phase(app)) === 'Ready', 60000);
      assert.ok((await chatText(app)).includes('A long answer begins'));
      } catch (e) {
        console.error(await app.script<string>('return document.body.innerText'));
        throw e;
      }
    });
  } finally {
    stub.close();
    rmSync(project, { recursive: true, force: true });
  }
});
