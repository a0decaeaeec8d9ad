// The Agents area in the real window, in a temporary HOME, against loopback stubs and the real
// agent CLIs from npm.

// This file's ctest groups (read by frontend/CMakeLists.txt): a scenario runs in each group whose
// pattern its title matches, one that matches none in the rest group.
// window-test-group profiles ^agents: profiles
// window-test-group guard ^agents: the guard
// window-test-group forms ^agents: settings forms
// window-test-group sync ^sync
// window-test-group more ^agents, more:
// window-test-group rotation ^agents(, rotation:|: the active OpenCode)
// window-test-rest chat

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { App, BUILD_DIR, ensureTools, exitOf, literally, runSync, said, sharedXvfb, skipReason, stopChild, TOOLS_DIR, waitFor, withApp } from './harness';
import { png } from './fixtures';
import { streamingStub } from './stubs';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const run = promisify(execFile);

const KEY_A = 'sk-ant-api03-stub-aaaaaaaaaaaaaaaaAAAA';
const KEY_B = 'sk-ant-api03-stub-bbbbbbbbbbbbbbbbBBBB';

// Answers /v1/messages as the provider does, for the one key it knows.
const OAUTH_TOKEN = 'sk-ant-oat01-window-test';

async function anthropicStub(): Promise<{ url: string; keys: string[]; close: () => void }> {
  const keys: string[] = [];
  const server = createServer((req: IncomingMessage, res) => {
    req.resume();
    req.on('end', () => {
      // The model list of a Claude login, asked with its OAuth token.
      if (req.method === 'GET' && req.url === '/v1/models?limit=1000') {
        const ok = req.headers.authorization === `Bearer ${OAUTH_TOKEN}`;
        res.writeHead(ok ? 200 : 401, { 'Content-Type': 'application/json' }).end(ok ? JSON.stringify({ data: [{ id: 'claude-oauth-one' }, { id: 'claude-oauth-two' }] }) : '{}');
        return;
      }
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
  // A real CLI starting under a whole suite's load took over two minutes; a failure or time-out is
  // part of the answer, so an assertion on it says what happened.
  const r = await run(join(TOOLS_DIR, 'bin', tool), ['mcp', 'list'], { env, cwd: home, timeout: 300000 }).catch(
    (e: { stdout?: string; stderr?: string; message?: string }) => ({ stdout: e.stdout ?? '', stderr: `${e.stderr ?? ''}\n(${tool} mcp list failed: ${e.message ?? e})` }));
  return `${r.stdout}${r.stderr}`;
}

async function openTool(app: App, name: string): Promise<void> {
  await app.clickRole('button', name, { role: 'navigation', name: 'Agent tools' });
  await waitFor(`the page of ${name}`, () => app.script<boolean>('return document.querySelector(".agent-page h2")?.textContent === arguments[0]', name));
}

// The value of a labelled row in the table of that name, or null while there is none.
function fact(app: App, table: string, label: string): Promise<string | null> {
  return app.script<string | null>(
    "const row = [...document.querySelectorAll('table[aria-label] tr')].find((r) => r.closest('table').getAttribute('aria-label') === arguments[0] && r.querySelector('th')?.textContent === arguments[1]); return row ? row.querySelector('td').textContent : null",
    table,
    label,
  );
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

test('agents: profiles tested and switched into the settings file, keys masked, copied to a host with its address risk said, MCP servers the tools list, a raw config refused, every page drawn', { skip: skip ?? false }, async (t) => {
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

      // The current Claude login kept as a profile: its test checks the login itself, its models
      // come from the login's own list.
      await app.script('return window.tarnlex.invoke("set_setting", { key: "api.anthropicBaseUrl", value: arguments[0] }).then(() => true)', stub.url);
      writeFileSync(join(app.home, '.claude', '.credentials.json'), JSON.stringify({ claudeAiOauth: { accessToken: OAUTH_TOKEN, refreshToken: 'sk-ant-ort01-window-test', expiresAt: Date.now() + 36e5, subscriptionType: 'pro' } }), { mode: 0o600 });
      const claudeJson = join(app.home, '.claude.json');
      writeFileSync(claudeJson, JSON.stringify({ ...(existsSync(claudeJson) ? JSON.parse(readFileSync(claudeJson, 'utf8')) : {}), oauthAccount: { emailAddress: 'login@example.test' } }));
      await section(app, 'Claude Code', 'Profiles');
      await app.clickRole('button', 'Import the current login');
      const importDialog = { role: 'dialog', name: 'Import the current login' };
      await app.typeRole('textbox', 'Name', 'My login', importDialog);
      await app.clickRole('button', 'OK', importDialog);
      await waitFor('the login in the list', () => app.script<boolean>('return !!document.querySelector(`li.profile[aria-label="My login"]`)'));
      await app.clickRole('button', 'Test My login');
      const loginResult = await waitFor('the login checked', async () => {
        const text = await app.script<string>('return document.querySelector("[aria-label=\'Test result of My login\']")?.textContent ?? ""');
        return text && !text.includes('Testing') ? text : null;
      });
      assert.match(loginResult, /^Connected · /);
      await app.clickRole('button', 'Models of My login');
      await waitFor('the login\'s models', async () => (await app.script<string>('return document.querySelector(".model-list[aria-label=\'Models of My login\']")?.textContent ?? ""')) === 'claude-oauth-one, claude-oauth-two');
      await app.screenshot(shot('agents-claude-login'));

      // A second login whose refresh token is recorded as expired: switching to it asks first, and
      // the login on disk changes only after "Switch anyway".
      const credentialsFile = join(app.home, '.claude', '.credentials.json');
      writeFileSync(credentialsFile, JSON.stringify({ claudeAiOauth: { accessToken: 'sk-ant-oat01-old-login', refreshToken: 'sk-ant-ort01-old-login', expiresAt: Date.now() - 36e5, refreshTokenExpiresAt: Date.now() - 6e4, subscriptionType: 'pro' } }), { mode: 0o600 });
      writeFileSync(claudeJson, JSON.stringify({ ...JSON.parse(readFileSync(claudeJson, 'utf8')), oauthAccount: { emailAddress: 'old@example.test' } }));
      await app.clickRole('button', 'Import the current login');
      await app.typeRole('textbox', 'Name', 'Old login', importDialog);
      await app.clickRole('button', 'OK', importDialog);
      await waitFor('the old login in the list', () => app.script<boolean>('return !!document.querySelector(`li.profile[aria-label="Old login"]`)'));
      await app.clickRole('button', 'Switch to My login');
      await waitFor('my login on disk', async () => readFileSync(credentialsFile, 'utf8').includes(OAUTH_TOKEN));
      await app.clickRole('button', 'Switch to Old login');
      const expired = { role: 'dialog', name: 'The login of Old login is recorded as expired. Switch anyway?' };
      await app.byRole('dialog', expired.name);
      assert.ok(readFileSync(credentialsFile, 'utf8').includes(OAUTH_TOKEN), 'nothing written before the answer');
      await app.screenshot(shot('agents-claude-switch-anyway'));
      await app.clickRole('button', 'Switch anyway', expired);
      await waitFor('the old login on disk', async () => readFileSync(credentialsFile, 'utf8').includes('sk-ant-oat01-old-login'));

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
      assert.ok((await app.script<string>("return document.querySelector('.config-file [role=alert]').textContent")).includes(said('tool_config.raw_unparsed', { file: 'settings.json', reason: '' })));
      assert.equal(readFileSync(file, 'utf8'), before);
      await app.screenshot(shot('agents-gemini-config'));

      // Copied to a host's workspace: an address only this machine reaches is said first, and a
      // name the host has already is not copied twice.
      const saved = await app.script<string>("return window.tarnlex.invoke('create_remote_host', { input: arguments[0] }).then(() => 'saved', (e) => String(e?.message ?? e))", {
        alias: 'box', hostname: '127.0.0.1', port: 22, username: 'me', authMethod: 'key', privateKeyPath: join(app.home, 'no-key'), proxyUrl: null, useLocalProxy: false,
      });
      assert.equal(saved, 'saved');
      await app.reload();
      await app.waitReady();
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'Claude Code');
      const copyB = async () => {
        await app.byRole('combobox', 'Copy Stub B to a workspace');
        await app.script(
          "const s = document.querySelector('select[aria-label=\"Copy Stub B to a workspace\"]'); s.value = [...s.options].find((o) => o.textContent.startsWith('box')).value; s.dispatchEvent(new Event('change', { bubbles: true })); return true",
        );
      };
      await copyB();
      const risk = { role: 'dialog', name: 'Copy Stub B to box?' };
      await app.byRole('dialog', risk.name);
      await app.screenshot(shot('agents-copy-risk'));
      await app.clickRole('button', 'Copy anyway', risk);
      await app.waitMessage('the copy said', (m) => m === 'Stub B copied to box');
      await copyB();
      await app.waitMessage('the second copy refused', (m) => m === 'Stub B is not copied to box: it is a login, which cannot be copied, or box has a profile of that name already');

      for (const name of TOOLS) {
        await openTool(app, name);
        await app.screenshot(shot(`agents-${name.toLowerCase().replace(/\s+/g, '-')}`));
        if (name === 'CodeBuddy') continue; // it keeps no login of its own
        // Each tool's login status in labelled rows of words: no key and no true/false of the record
        // (paths, in their own cells, are left out of the check). A status that cannot be read here
        // (Antigravity's, without a credential store) says why instead.
        await section(app, name, 'Account');
        const words = await waitFor(`the login status of ${name}`, () =>
          app.script<string | null>(
            "const table = document.querySelector('table[aria-label=\"Login status\"]'); if (!table) return document.querySelector('.agent-section .state.error') ? 'unreadable' : null; return [...table.querySelectorAll('tr')].map((r) => r.querySelector('th').textContent + ': ' + (r.querySelector('td').classList.contains('mono') ? '' : r.querySelector('td').textContent)).join('\\n')",
          ),
        );
        assert.doesNotMatch(words, /\b[a-z]+[A-Z]\w*\b|\b[a-z]+_\w+\b|\btrue\b|\bfalse\b/, `${name}:\n${words}`);
        if (name === 'Codex') await app.screenshot(shot('agents-codex-login-status'));
      }
    });
  } finally {
    stub.close();
  }
});

// The form of a tool's API settings, scoped to its region.
const formOf = (tool: string) => ({ role: 'region', name: `API settings of ${tool}` });

async function fillSetting(app: App, tool: string, label: string, text: string): Promise<void> {
  await app.clearRole('textbox', label, formOf(tool));
  await app.typeRole('textbox', label, text, formOf(tool));
}

// The form's save button is offered only for a change that can be written.
const saveOffered = (app: App) => app.script<boolean>("return !document.querySelector('.api-settings button[type=submit]').disabled");

test('agents: settings forms write the known keys into each tool\'s own file, the raw text follows and leads, and a bad value or file is refused', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    const html = () => app.script<string>('return document.documentElement.outerHTML');
    await app.clickRole('tab', 'Agents');

    // Codex: the form's four keys go into config.toml and auth.json; the raw text shows them.
    const codexKey = 'sk-form-codex-0123456789abcdef';
    const toml = join(app.home, '.codex', 'config.toml');
    await openTool(app, 'Codex');
    await section(app, 'Codex', 'Configuration');
    await fillSetting(app, 'Codex', 'Provider', 'gw');
    await fillSetting(app, 'Codex', 'Base URL', 'http://127.0.0.1:9/v1');
    await fillSetting(app, 'Codex', 'Model', 'deepseek-chat');
    await app.type('.api-settings input[type=password]', codexKey);
    await app.clickRole('button', 'Save the API settings');
    await waitFor('the selection in config.toml', async () => existsSync(toml) && readFileSync(toml, 'utf8').includes('[model_providers.gw]'));
    const written = readFileSync(toml, 'utf8');
    const quoted = written.replace(/'/g, '"');
    for (const line of ['model_provider = "gw"', 'model = "deepseek-chat"', 'model_context_window = 131072', 'base_url = "http://127.0.0.1:9/v1"', 'requires_openai_auth = true'])
      assert.ok(quoted.includes(line), `config.toml lacks ${line}:\n${written}`);
    assert.deepEqual(JSON.parse(readFileSync(join(app.home, '.codex', 'auth.json'), 'utf8')), { OPENAI_API_KEY: codexKey });
    await waitFor('the raw text reloaded', async () => (await app.fieldText('textbox', 'config.toml of Codex')).trimEnd() === written.trimEnd());
    await waitFor('the key box emptied', () => app.script<boolean>("return document.querySelector('.api-settings input[type=password]').value === ''"));
    assert.ok(!(await html()).includes(codexKey), 'the key is in the page');

    // An address without its scheme is refused before the core sees it.
    await fillSetting(app, 'Codex', 'Base URL', '127.0.0.1:9/v1');
    await app.byRole('alert', 'Enter an address that starts with http:// or https://', formOf('Codex'));
    assert.equal(await saveOffered(app), false);
    assert.equal(readFileSync(toml, 'utf8'), written);

    // The raw text saved leads the form: what it holds is what the form shows.
    await app.type('.config-file .cm-content', '\uE009a\uE000model_providers = "x"\uE007model = "raw-model"');
    await app.clickRole('button', 'Save config.toml');
    await waitFor('the raw text on disk', async () => readFileSync(toml, 'utf8').trimEnd() === 'model_providers = "x"\nmodel = "raw-model"');
    await waitFor('the form reloaded', async () => (await app.fieldText('textbox', 'Model', formOf('Codex'))) === 'raw-model' && (await app.fieldText('textbox', 'Base URL', formOf('Codex'))) === '');
    assert.equal(await app.fieldText('textbox', 'Provider', formOf('Codex')), '');

    // A file the writer cannot put a provider into is refused by the core, in the user's language.
    await fillSetting(app, 'Codex', 'Base URL', 'http://127.0.0.1:9/v1');
    await app.clickRole('button', 'Save the API settings');
    await app.byRole('alert', 'Why the API settings were not saved', formOf('Codex'));
    assert.equal(await app.script<string>('return document.querySelector(".api-settings [aria-label=\'Why the API settings were not saved\']").textContent'), said('tool_config.providers_malformed'));
    assert.equal(readFileSync(toml, 'utf8').trimEnd(), 'model_providers = "x"\nmodel = "raw-model"');
    await app.screenshot(shot('agents-codex-settings'));

    // Gemini CLI: the model and the key sign-in go into settings.json; the key itself does not.
    const geminiKey = 'gemini-form-key-0123456789';
    const settings = join(app.home, '.gemini', 'settings.json');
    await openTool(app, 'Gemini CLI');
    await section(app, 'Gemini CLI', 'Configuration');
    const geminiBefore = existsSync(settings) ? readFileSync(settings, 'utf8') : null;
    await fillSetting(app, 'Gemini CLI', 'Model', 'gemini 2.5');
    await app.byRole('alert', 'A model id has no blanks', formOf('Gemini CLI'));
    assert.equal(await saveOffered(app), false);
    assert.equal(existsSync(settings) ? readFileSync(settings, 'utf8') : null, geminiBefore);
    await fillSetting(app, 'Gemini CLI', 'Model', 'gemini-2.5-pro');
    await app.type('.api-settings input[type=password]', geminiKey);
    await app.clickRole('button', 'Save the API settings');
    await waitFor('the model in settings.json', async () => existsSync(settings) && readFileSync(settings, 'utf8').includes('gemini-2.5-pro'));
    const geminiFile = JSON.parse(readFileSync(settings, 'utf8')) as { model?: unknown; security?: { auth?: { selectedType?: string } } };
    assert.deepEqual(geminiFile.model, { name: 'gemini-2.5-pro' });
    assert.equal(geminiFile.security?.auth?.selectedType, 'gemini-api-key');
    assert.ok(!readFileSync(settings, 'utf8').includes(geminiKey), 'settings.json holds the key');
    await waitFor('the raw text reloaded', async () => JSON.parse((await app.fieldText('textbox', 'settings.json of Gemini CLI')) || '{}').model?.name === 'gemini-2.5-pro');
    await app.screenshot(shot('agents-gemini-settings'));

    // OpenCode: the provider and the token go into its auth.json, other members stay; the model
    // is opencode.json's default model, shown from the file and written back into it.
    const opencodeKey = 'sk-form-opencode-0123456789';
    const auth = [join(app.dir, 'data', 'opencode', 'auth.json'), join(app.home, '.local', 'share', 'opencode', 'auth.json')];
    const opencodeJson = join(app.dir, 'config', 'opencode', 'opencode.json');
    mkdirSync(dirname(opencodeJson), { recursive: true });
    writeFileSync(opencodeJson, '{\n  "$schema": "https://opencode.ai/config.json",\n  "model": "anthropic/claude-sonnet-4-5"\n}\n');
    await openTool(app, 'OpenCode');
    await section(app, 'OpenCode', 'Configuration');
    await waitFor('the default model in the form', async () => (await app.fieldText('textbox', 'Model', formOf('OpenCode'))) === 'anthropic/claude-sonnet-4-5');
    assert.match(await app.fieldText('textbox', 'opencode.json of OpenCode'), /"model": "anthropic\/claude-sonnet-4-5"/);
    await fillSetting(app, 'OpenCode', 'Provider', 'my provider');
    await app.byRole('alert', 'Only letters, digits, ".", "-" and "_"', formOf('OpenCode'));
    assert.equal(await saveOffered(app), false);
    await fillSetting(app, 'OpenCode', 'Provider', 'anthropic');
    await app.type('.api-settings input[type=password]', opencodeKey);
    await app.clickRole('button', 'Save the API settings');
    const file = await waitFor('OpenCode\'s auth.json', async () => auth.find((f) => existsSync(f)) ?? null);
    await waitFor('the provider and token written', async () => JSON.parse(readFileSync(file, 'utf8')).token === opencodeKey);
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).provider, 'anthropic');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    await waitFor('the form reloaded', async () => (await app.fieldText('textbox', 'Provider', formOf('OpenCode'))) === 'anthropic');
    assert.ok(!(await html()).includes(opencodeKey), 'the key is in the page');
    await fillSetting(app, 'OpenCode', 'Model', 'openai/gpt-5');
    await app.clickRole('button', 'Save the API settings');
    await waitFor('the model in opencode.json', async () => readFileSync(opencodeJson, 'utf8') === '{\n  "$schema": "https://opencode.ai/config.json",\n  "model": "openai/gpt-5"\n}\n');
    await waitFor('the raw text reloaded', async () => (await app.fieldText('textbox', 'opencode.json of OpenCode')).includes('openai/gpt-5'));
    await app.screenshot(shot('agents-opencode-settings'));

    // Antigravity's MCP list as raw text: a document that is no object is refused, one that is
    // lands in the file the MCP section lists.
    const mcpFile = join(app.home, '.gemini', 'config', 'mcp_config.json');
    const mcpEditor = 'section[aria-label="mcp_config.json of Antigravity"] .cm-content';
    await openTool(app, 'Antigravity');
    await section(app, 'Antigravity', 'Configuration');
    await app.byRole('textbox', 'mcp_config.json of Antigravity');
    await app.type(mcpEditor, '[1]');
    await app.clickRole('button', 'Save mcp_config.json');
    await app.byRole('alert', 'Why mcp_config.json was not saved');
    assert.ok(!existsSync(mcpFile), 'a refused text is not written');
    await app.type(mcpEditor, '\uE009a\uE000{"mcpServers": {"docs": {"command": "docs-server"}}}');
    await app.clickRole('button', 'Save mcp_config.json');
    await waitFor('mcp_config.json written', async () => existsSync(mcpFile) && JSON.parse(readFileSync(mcpFile, 'utf8')).mcpServers?.docs?.command === 'docs-server');
    await section(app, 'Antigravity', 'MCP servers');
    await waitFor('the server listed', () => app.script<boolean>("return document.body.innerText.includes('docs-server')"));
    await app.screenshot(shot('agents-antigravity-mcp-config'));

    // Kimi Code: the default model chosen among the aliases its config.toml defines.
    const kimiToml = join(app.home, '.kimi-code', 'config.toml');
    mkdirSync(dirname(kimiToml), { recursive: true });
    writeFileSync(kimiToml, '[models."kimi-code/k3"]\nprovider = "kimi"\n\n[models."moonshot-fast"]\nprovider = "kimi"\n');
    await openTool(app, 'Kimi Code');
    await section(app, 'Kimi Code', 'Account');
    await app.byRole('combobox', 'Default model');
    await app.script("const s = document.querySelector('[aria-label=\"Default model\"] select'); s.value = 'moonshot-fast'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
    await app.clickRole('button', 'Set as the default model');
    await waitFor('default_model in config.toml', async () => readFileSync(kimiToml, 'utf8').startsWith('default_model = "moonshot-fast"\n\n[models."kimi-code/k3"]'));
    await waitFor('the status read again, the button off for the model in use', () => app.script<boolean>("return document.querySelector('[aria-label=\"Default model\"] button').disabled"));
    await app.screenshot(shot('agents-kimi-default-model'));
  });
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
    const exited = exitOf(hook, 'the guard hook', 180000);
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

test('agents: the active OpenCode profile reaches OpenCode started in a terminal as its key and address', { skip: skip ?? false }, async () => {
  // An OpenCode that says which key and address it was given.
  const bin = mkdtempSync(join(tmpdir(), 'tarnlex-opencode-bin-'));
  writeFileSync(join(bin, 'opencode'), '#!/bin/sh\ncase "$1" in --version) echo "1.0.0"; exit 0;; esac\necho "opencode key=${ANTHROPIC_API_KEY:-none} at=${ANTHROPIC_BASE_URL:-none}"\nexec cat\n', { mode: 0o755 });
  const key = 'sk-opencode-profile-0123456789';
  try {
    await withApp(xvfb(), { env: { PATH: `${bin}:${process.env.PATH}` } }, async (app) => {
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'OpenCode');
      await app.clickRole('button', 'New profile');
      const dialog = { role: 'dialog', name: 'New profile for OpenCode' };
      await app.byRole('dialog', dialog.name);
      await fill(app, 'Name', 'Work key');
      await app.clearRole('textbox', 'Provider', dialog);
      await app.typeRole('textbox', 'Provider', 'anthropic', dialog);
      await app.typeRole('textbox', 'Base URL', 'http://127.0.0.1:9/gw', dialog);
      await app.type('dialog input[type=password]', key);
      await app.clickRole('button', 'Save', dialog);
      await app.clickRole('button', 'Switch to Work key');
      await waitFor('Work key active', () => app.script<boolean>("return document.querySelector('.profile.active strong')?.textContent === 'Work key'"));

      await app.clickRole('tab', 'Terminals');
      await app.clickRole('button', 'Start OpenCode in a terminal');
      const spawn = { role: 'dialog', name: 'New agent terminal' };
      await app.clearRole('textbox', 'Project folder', spawn);
      await app.typeRole('textbox', 'Project folder', `${app.home}\uE007`, spawn);
      await app.waitScreen('OpenCode with the profile\'s key and address', (text) => text.includes(`opencode key=${key} at=http://127.0.0.1:9/gw`), 60000);
      await app.screenshot(shot('terminals-opencode-profile'));
    });
  } finally {
    rmSync(bin, { recursive: true, force: true });
  }
});

test('agents, more: the notices answered, Claude Code logged out here, a hook added and a bad one refused, the reply language and CLAUDE.md written, the rotation order dragged', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    await app.clickRole('tab', 'Agents');
    await openTool(app, 'Claude Code');
    await section(app, 'Claude Code', 'More');

    // The notice about what Claude Code does by default stays until the person answers it.
    const behaviour = { role: 'note', name: 'About Claude Code' };
    await app.clickRole('button', 'Keep both, do not ask again', behaviour);
    await waitFor('the notice answered', async () => !(await app.hasRole('note', 'About Claude Code')));

    // Older guidance blocks are named with their files: writing Claude Code's leaves Codex's,
    // which the person puts off.
    const claudeMd = join(app.home, '.claude', 'CLAUDE.md');
    const agentsMd = join(app.home, '.codex', 'AGENTS.md');
    const older = { role: 'note', name: 'Older guidance' };
    await app.byRole('listitem', `Claude Code: ${claudeMd}`, older);
    await app.byRole('listitem', `Codex: ${agentsMd}`, older);
    await app.script("document.querySelector('[role=note][aria-label=\"Older guidance\"]').scrollIntoView({ block: 'center' }); return true");
    await app.screenshot(shot('agents-claude-notices'));
    // The block's editor loads on its first showing and moves the button below it.
    await app.byRole('textbox', 'Guidance block');
    await app.clickRole('button', 'Write the guidance block');
    await waitFor('the new block in CLAUDE.md, after the file\'s own text', async () => {
      const text = readFileSync(claudeMd, 'utf8');
      return text.startsWith('# Mine\n') && text.includes('<!-- TARNLEX:GUIDANCE:BEGIN v6 -->') && !text.includes('v5');
    });
    await waitFor('only Codex left', async () => !(await app.hasRole('listitem', `Claude Code: ${claudeMd}`, older)));
    await app.byRole('listitem', `Codex: ${agentsMd}`, older);
    await app.clickRole('button', 'Not now', older);
    await waitFor('the guidance notice put off', async () => !(await app.hasRole('note', 'Older guidance')));
    // Both answers are kept by the core: the page read afresh shows neither.
    await app.reload();
    await app.waitReady();
    await app.clickRole('tab', 'Agents');
    await openTool(app, 'Claude Code');
    await section(app, 'Claude Code', 'More');
    await app.byRole('button', 'Write the guidance block');
    assert.ok(!(await app.hasRole('note', 'About Claude Code')), 'the behaviour notice stays answered');
    assert.ok(!(await app.hasRole('note', 'Older guidance')), 'the guidance notice stays put off');

    // Logging Claude Code out here removes its login and keeps the credentials file aside.
    const claudeDir = join(app.home, '.claude');
    const claudeJson = join(app.home, '.claude.json');
    const credentials = JSON.stringify({ claudeAiOauth: { accessToken: 'sk-ant-oat01-window-test', refreshToken: 'sk-ant-ort01-window-test', expiresAt: 4102444800000, scopes: ['user:inference'] } });
    writeFileSync(join(claudeDir, '.credentials.json'), credentials, { mode: 0o600 });
    const stateBefore = existsSync(claudeJson) ? (JSON.parse(readFileSync(claudeJson, 'utf8')) as Record<string, unknown>) : {};
    writeFileSync(claudeJson, JSON.stringify({ ...stateBefore, oauthAccount: { emailAddress: 'person@example.test' } }));
    await section(app, 'Claude Code', 'Account');
    // The login status in words, as the person reads it; nothing of the record's keys.
    await waitFor('the login read in words', async () => (await fact(app, 'Login status', 'Login')) === 'Signed in with a Claude account');
    assert.equal(await fact(app, 'Login status', 'API key set'), 'No');
    assert.doesNotMatch(await app.script<string>("return document.querySelector('table[aria-label=\"Login status\"]').textContent"), /hasOAuth|hasApiKey|currentBaseUrl|oauth|true|false/);
    await app.screenshot(shot('agents-claude-login-status'));
    await app.clickRole('button', 'Log Claude Code out on this machine');
    await app.clickRole('button', 'Log Claude Code out on this machine', { role: 'dialog', name: 'Log Claude Code out on this machine?' });
    await waitFor('the login gone', async () => !existsSync(join(claudeDir, '.credentials.json')));
    await waitFor('the status saying so', async () => (await fact(app, 'Login status', 'Login')) === 'Not signed in');
    const backups = readdirSync(claudeDir).filter((f) => f.startsWith('.credentials.json.bak.'));
    assert.deepEqual(backups.map((f) => readFileSync(join(claudeDir, f), 'utf8')), [credentials]);
    const stateAfter = JSON.parse(readFileSync(claudeJson, 'utf8')) as Record<string, unknown>;
    assert.ok(!('oauthAccount' in stateAfter), 'the account is gone from .claude.json');
    assert.deepEqual(Object.keys(stateAfter), Object.keys(stateBefore), 'the rest of .claude.json stays');
    await section(app, 'Claude Code', 'More');
    // The status line's state in labelled rows of words, with its files named.
    await waitFor('the status line read in words', async () => ['None set', "Tarnlex's script"].includes((await fact(app, 'Status line', "Claude Code's status line")) ?? ''));
    assert.equal(await fact(app, 'Status line', 'Script file'), join(app.home, '.claude', 'extensions', 'cc_quota_statusline.js'));
    assert.doesNotMatch(await app.script<string>("return document.querySelector('table[aria-label=\"Status line\"]').textContent"), /script_deployed|drift_detected|mode|true|false/);
    await app.script("document.querySelector('table[aria-label=\"Status line\"]').scrollIntoView({ block: 'center' }); return true");
    await app.screenshot(shot('agents-claude-status-line'));
    const settings = () => (existsSync(join(app.home, '.claude', 'settings.json')) ? JSON.parse(readFileSync(join(app.home, '.claude', 'settings.json'), 'utf8')) : {}) as { language?: string; hooks?: Record<string, { matcher?: string; hooks?: { command?: string }[] }[]> };

    // A hook row is written into settings.json beside the hooks already there; a row without a
    // command is refused with its number and nothing is written.
    await app.byRole('table', 'Hooks');
    const before = await app.script<number>("return document.querySelectorAll('.hooks-table tbody tr').length");
    const n = before + 1;
    await app.clickRole('button', 'Add a hook');
    await app.typeRole('textbox', `Matcher of hook ${n}`, 'Bash');
    await app.typeRole('textbox', `Command of hook ${n}`, 'echo checked');
    await app.clickRole('button', 'Save the hooks');
    await waitFor('the hook in settings.json', async () => (settings().hooks?.PreToolUse ?? []).some((g) => g.matcher === 'Bash' && g.hooks?.some((h) => h.command === 'echo checked')));
    const written = readFileSync(join(app.home, '.claude', 'settings.json'), 'utf8');
    await app.clickRole('button', 'Add a hook');
    await app.clickRole('button', 'Save the hooks');
    await waitFor('the empty command refused', () => app.script<boolean>('return document.body.textContent.includes(arguments[0])', `Hook ${n + 1}: a command is required`));
    assert.equal(readFileSync(join(app.home, '.claude', 'settings.json'), 'utf8'), written);
    await app.clickRole('button', `Remove hook ${n + 1}`);

    await app.clearRole('textbox', 'Reply language');
    await app.typeRole('textbox', 'Reply language', 'English');
    await app.clickRole('button', 'Save', { role: 'region', name: 'Reply language' });
    await waitFor('the language in settings.json', async () => settings().language === 'English');

    // CLAUDE.md of a project: typed in the editor, previewed as Markdown, saved to the folder.
    const project = join(app.home, 'proj');
    await app.clearRole('textbox', 'Project folder');
    await app.typeRole('textbox', 'Project folder', project);
    await app.byRole('textbox', `CLAUDE.md of ${project}`);
    await app.type('.md-edit .cm-content', '# Rules\uE007Run the tests first.');
    await waitFor('the preview', () => app.script<boolean>("return document.querySelector('.md-preview h1')?.textContent === 'Rules'"));
    await app.clickRole('button', 'Save CLAUDE.md');
    await waitFor('CLAUDE.md on disk', async () => existsSync(join(project, 'CLAUDE.md')) && readFileSync(join(project, 'CLAUDE.md'), 'utf8') === '# Rules\nRun the tests first.');
    await app.screenshot(shot('agents-claude-more'));

    // The rotation order changed by dragging the second profile onto the first, kept by the core.
    await section(app, 'Claude Code', 'Profiles');
    await createProfile(app, 'First', 'http://127.0.0.1:9', KEY_A);
    await createProfile(app, 'Second', 'http://127.0.0.1:9', KEY_B);
    await section(app, 'Claude Code', 'Rotation');
    const order = () => app.script<string[]>("return [...document.querySelectorAll('.rotation-order > li')].map(li => li.getAttribute('aria-label'))");
    await waitFor('both profiles in the rotation order', async () => (await order()).length === 2);
    const [first, second] = await order();
    const drag = (type: string, index: number) => app.script(`document.querySelectorAll('.rotation-order > li')[arguments[1]].dispatchEvent(new DragEvent(arguments[0], { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }))`, type, index);
    await drag('dragstart', 1);
    await waitFor('the row marked as dragged', () => app.script<boolean>("return !!document.querySelector('.rotation-order > li.dragging')"));
    await drag('dragover', 0);
    await drag('drop', 0);
    await waitFor('the dragged order', async () => (await order()).join() === [second, first].join());
    await section(app, 'Claude Code', 'Profiles');
    await section(app, 'Claude Code', 'Rotation');
    await waitFor('the dragged order read back', async () => (await order()).join() === [second, first].join());
  }, () => ({
    'proj/README.md': 'a project\n',
    '.claude/CLAUDE.md': '# Mine\n<!-- TARNLEX:GUIDANCE:BEGIN v5 -->\nolder guidance\n<!-- TARNLEX:GUIDANCE:END -->\n',
    '.codex/AGENTS.md': '<!-- TARNLEX:GUIDANCE:BEGIN v5 -->\nolder guidance\n<!-- TARNLEX:GUIDANCE:END -->\n',
  }));
});

test('agents, rotation: asked for now it checks the next profile and switches to it, a dead one is marked unreachable and passed over, a profile cooled and checked by hand', { skip: skip ?? false }, async () => {
  const stub = await anthropicStub();
  try {
    await withApp(xvfb(), {}, async (app) => {
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'Claude Code');
      await createProfile(app, 'Dead', 'http://127.0.0.1:9', KEY_B);
      await createProfile(app, 'Live', stub.url, KEY_A);
      // One profile shared: its share text, key and all, goes to the desktop clipboard only.
      await app.clickRole('button', 'Share Live');
      await app.waitMessage('the share copied', (m) => m === 'The share text of Live is on the clipboard; it holds the key');
      const clip = await promisify(execFile)('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: xvfb().display }, timeout: 5000 });
      const shared = JSON.parse(clip.stdout) as { kind: string; data: { name: string; baseURL: string; apiKey: string; hints?: { toolId?: string } } };
      assert.deepEqual([shared.kind, shared.data.name, shared.data.baseURL, shared.data.apiKey, shared.data.hints?.toolId], ['ai.profile', 'Live', stub.url, KEY_A, 'claude-code']);
      await app.clickRole('button', 'Switch to Dead');
      const settings = () => JSON.parse(readFileSync(join(app.home, '.claude', 'settings.json'), 'utf8')) as { env?: Record<string, string> };
      await waitFor('Dead in settings.json', async () => existsSync(join(app.home, '.claude', 'settings.json')) && settings().env?.ANTHROPIC_BASE_URL === 'http://127.0.0.1:9');

      await section(app, 'Claude Code', 'Rotation');
      const outcome = () => app.script<string>("return document.querySelector('[aria-label=\"Rotation\"] [role=status]')?.textContent ?? ''");
      const state = (name: string) => app.script<string>('return document.querySelector(`.rotation-row[aria-label="${arguments[0]}"] .tool-badge.state`)?.textContent ?? ""', name);
      await app.clickRole('button', 'Rotate now');
      await waitFor('the refusal while rotation is off', async () => (await outcome()) === 'Rotation is off: turn it on in the settings above');
      await app.clickRole('checkbox', 'Rotate to the next profile when one runs out');
      // The prompt sent after a switch, filled with the core's default and stored with the rest.
      const resumePrompt = '上一步因为 API 额度限制被中断，现在已切换到备用额度。请从中断的地方继续未完成的工作，不要从头开始。';
      await app.clickRole('button', 'Use the default prompt');
      await waitFor('the default prompt in the field', async () => (await app.fieldText('textbox', 'Prompt sent after a switch')) === resumePrompt);
      await app.clickRole('button', 'Save the rotation settings');
      await app.waitMessage('the settings saved', (m) => m === 'Rotation settings saved');
      const stored = await app.script<{ resume_prompt: string; enabled: boolean }>("return window.tarnlex.invoke('get_rotation_config', { workspaceId: 'local', toolId: 'claude-code' })");
      assert.deepEqual([stored.resume_prompt, stored.enabled], [resumePrompt, true]);

      // From Dead the next is Live: checked against the stub, then switched into settings.json.
      await app.clickRole('button', 'Rotate now');
      await waitFor('the switch to Live', async () => (await outcome()) === 'Switched to Live');
      assert.equal(settings().env?.ANTHROPIC_BASE_URL, stub.url);
      assert.ok(stub.keys.includes(KEY_A), 'the check reached the stub with the key of Live');

      // From Live the only other one is Dead: its check fails, it is marked, and none is left.
      await app.clickRole('button', 'Rotate now');
      await waitFor('nothing left to rotate to', async () => (await outcome()) === 'No other profile is available to rotate to');
      await waitFor('Dead unreachable', async () => (await state('Dead')) === 'Unreachable');
      assert.equal(settings().env?.ANTHROPIC_BASE_URL, stub.url);
      const log = () => app.script<string[]>("return [...document.querySelectorAll('table[aria-label=\"Rotation log\"] tbody tr')].map((tr) => [...tr.cells].slice(1, 4).map((c) => c.textContent).join(' '))");
      await waitFor('both rotations logged', async () => (await log()).join('|') === 'manual Live → Dead preflight_failed|manual Dead → Live switched');
      await app.screenshot(shot('agents-rotation-now'));

      // By hand: Dead back in the pool, Live cooled for five hours, Live checked.
      await app.clickRole('button', 'Mark Dead available');
      await waitFor('Dead available', async () => (await state('Dead')) === 'Available');
      await app.clickRole('button', 'Cool Live for 5 hours');
      await waitFor('Live cooling', async () => (await state('Live')) === 'Cooling');
      await app.clickRole('button', 'Check Live');
      await app.waitMessage('the check of Live', (m) => m === 'Live answers and can take over');

      // Pi takes Live over as a profile of its own, with the provider it has there.
      await openTool(app, 'Pi');
      await section(app, 'Pi', 'Profiles');
      await app.clickRole('button', 'Import from other tools');
      await app.clickRole('button', 'Import Live', { role: 'table', name: 'Import from other tools' });
      const importedName = 'Live（来自 Claude Code）';
      await waitFor('the imported profile in Pi\'s list', () => app.script<boolean>('return !!document.querySelector(`li.profile[aria-label="${arguments[0]}"]`)', importedName));
      const piProfiles = await app.script<{ name: string; provider: string; base_url: string }[]>("return window.tarnlex.invoke('list_pi_api_profiles', { workspaceId: 'local' })");
      assert.deepEqual(piProfiles.map((p) => [p.name, p.provider, p.base_url]), [[importedName, 'anthropic', stub.url.replace(/\/+$/, '')]]);

      // Pi's own login of one provider, saved as a profile under the name typed.
      mkdirSync(join(app.home, '.pi', 'agent'), { recursive: true });
      writeFileSync(join(app.home, '.pi', 'agent', 'auth.json'), JSON.stringify({ openai: { type: 'api_key', key: 'sk-pi-login-0123456789' } }));
      await app.clickRole('button', 'Import the current login');
      const importDialog = { role: 'dialog', name: 'Import the current login' };
      await app.typeRole('textbox', 'Name', 'Pi login', importDialog);
      await app.clickRole('button', 'OK', importDialog);
      await app.clearRole('textbox', 'Login of the provider', importDialog);
      await app.typeRole('textbox', 'Login of the provider', 'openai', importDialog);
      await app.clickRole('button', 'OK', importDialog);
      await waitFor('the login in Pi\'s list', () => app.script<boolean>('return !!document.querySelector(`li.profile[aria-label="Pi login"]`)'));
      const saved = (await app.script<{ name: string; provider: string }[]>("return window.tarnlex.invoke('list_pi_api_profiles', { workspaceId: 'local' })")).find((p) => p.name === 'Pi login');
      assert.equal(saved?.provider, 'openai');
      await app.screenshot(shot('agents-pi-import'));

      // Claude Code's MCP server brought into Pi's own list, in the file the section names. The
      // messages of the steps before lie over the section tabs until they go by themselves.
      await waitFor('the earlier messages gone', async () => (await app.messages()).length === 0);
      await openTool(app, 'Claude Code');
      await addStdioServer(app, 'Claude Code', 'claude-demo');
      await openTool(app, 'Pi');
      await section(app, 'Pi', 'MCP servers');
      const piMcp = join(app.home, '.pi', 'agent', 'pi-mcp-servers.json');
      await waitFor('the file named', async () => (await app.script<string>("return document.querySelector('[aria-label=\"File of the list\"] .mono')?.textContent ?? ''")) === piMcp);
      await app.clickRole('button', 'Import from other tools');
      await app.waitMessage('the import counted', (m) => /^Servers imported: [1-9]\d*; already there: 0$/.test(m));
      await app.byRole('listitem', 'claude-demo', { role: 'list', name: 'MCP servers of Pi' });
      assert.match(readFileSync(piMcp, 'utf8'), /"claude-demo"/);
      await app.screenshot(shot('agents-pi-mcp-import'));
    });
  } finally {
    stub.close();
  }
});

// A stand-in for Claude Code found as "claude" on PATH: on the key of profile A it stops as the
// real one does when the account's limit is reached; on another it says so and echoes each line.
function limitedClaude(bin: string): void {
  mkdirSync(bin, { recursive: true });
  const script = `#!${process.execPath}
const fs = require('fs');
if (process.argv[2] === '--version') { console.log('2.1.0 (Claude Code)'); process.exit(0); }
const settings = JSON.parse(fs.readFileSync(require('path').join(process.env.HOME, '.claude', 'settings.json'), 'utf8'));
const key = (settings.env || {}).ANTHROPIC_AUTH_TOKEN || (settings.env || {}).ANTHROPIC_API_KEY || '';
fs.appendFileSync(process.env.HOME + '/claude-runs.log', JSON.stringify({ key, args: process.argv.slice(2) }) + '\\n');
if (key === ${JSON.stringify(KEY_A)}) { console.log('Claude usage limit reached. Your limit will reset at 5pm (UTC).'); }
else { console.log('ready on ' + key.slice(-4)); }
require('readline').createInterface({ input: process.stdin }).on('line', (l) => console.log('got: ' + l));
`;
  writeFileSync(join(bin, 'claude'), script, { mode: 0o755 });
}

test('agents, rotation: by itself, a terminal out of quota moves to the next profile and is told to carry on; past the threshold the profile is left before it runs out', { skip: skip ?? false }, async () => {
  const bin = mkdtempSync(join(tmpdir(), 'tarnlex-rotation-bin-'));
  limitedClaude(bin);
  try {
    await withApp(xvfb(), { env: { PATH: `${bin}:${process.env.PATH}` } }, async (app) => {
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'Claude Code');
      await createProfile(app, 'A', 'http://127.0.0.1:9/a', KEY_A);
      await createProfile(app, 'B', 'http://127.0.0.1:9/b', KEY_B);
      await createProfile(app, 'C', 'http://127.0.0.1:9/c', 'sk-ant-api03-stub-ccccccccccccccccCCCC');
      await app.clickRole('button', 'Switch to A');
      const settings = () => JSON.parse(readFileSync(join(app.home, '.claude', 'settings.json'), 'utf8')) as { env?: Record<string, string> };
      await waitFor('A in settings.json', async () => existsSync(join(app.home, '.claude', 'settings.json')) && settings().env?.ANTHROPIC_BASE_URL === 'http://127.0.0.1:9/a');
      await section(app, 'Claude Code', 'Rotation');
      await app.clickRole('checkbox', 'Rotate to the next profile when one runs out');
      await app.clickRole('checkbox', 'Check a profile before switching to it');
      await app.clickRole('checkbox', 'Switch before the quota runs out');
      await fill(app, 'Prompt sent after a switch', 'carry on from the limit');
      await app.clickRole('button', 'Save the rotation settings');
      await app.waitMessage('the settings saved', (m) => m === 'Rotation settings saved');

      // The terminal runs into the limit on A: B takes over, the tool starts again on it and gets the prompt.
      await app.clickRole('tab', 'Terminals');
      await app.clickRole('button', 'Start Claude Code in a terminal');
      const dialog = { role: 'dialog', name: 'New agent terminal' };
      await app.clearRole('textbox', 'Project folder', dialog);
      await app.typeRole('textbox', 'Project folder', `${join(app.home, 'proj')}\uE007`, dialog);
      await app.waitScreen('B taking over with the prompt', (text) => text.includes('ready on BBBB') && text.includes('got: carry on from the limit'));
      assert.equal(settings().env?.ANTHROPIC_BASE_URL, 'http://127.0.0.1:9/b');
      const notice = await app.script<string>("return document.querySelector('[aria-label=\"Terminal notice\"]')?.textContent ?? ''");
      assert.match(notice, /^This terminal ran out of quota: moved to B and told to carry on/);
      await app.screenshot(shot('terminal-auto-rotation'));
      const runs = readFileSync(join(app.home, 'claude-runs.log'), 'utf8').trim().split('\n').map((l) => JSON.parse(l) as { key: string });
      assert.deepEqual(runs.map((r) => r.key.slice(-4)), ['AAAA', 'BBBB']);

      // Two Claude logins kept as profiles; the first past the threshold by the quota monitor's
      // snapshot of its account: the second takes over before the first runs out.
      await app.clickRole('tab', 'Agents');
      await section(app, 'Claude Code', 'Profiles');
      const credentialsFile = join(app.home, '.claude', '.credentials.json');
      const claudeJson = join(app.home, '.claude.json');
      for (const who of ['one', 'two']) {
        writeFileSync(credentialsFile, JSON.stringify({ claudeAiOauth: { accessToken: `sk-ant-oat01-login-${who}`, refreshToken: `sk-ant-ort01-login-${who}`, expiresAt: Date.now() + 36e5, subscriptionType: 'pro' } }), { mode: 0o600 });
        writeFileSync(claudeJson, JSON.stringify({ ...(existsSync(claudeJson) ? JSON.parse(readFileSync(claudeJson, 'utf8')) : {}), oauthAccount: { emailAddress: `${who}@example.test` } }));
        await app.clickRole('button', 'Import the current login');
        const importDialog = { role: 'dialog', name: 'Import the current login' };
        await app.typeRole('textbox', 'Name', `Login ${who}`, importDialog);
        await app.clickRole('button', 'OK', importDialog);
        await waitFor(`login ${who} in the list`, () => app.script<boolean>('return !!document.querySelector(`li.profile[aria-label="${arguments[0]}"]`)', `Login ${who}`));
      }
      await app.clickRole('button', 'Switch to Login one');
      await waitFor('login one on disk', async () => readFileSync(credentialsFile, 'utf8').includes('sk-ant-oat01-login-one'));
      const meters = JSON.stringify([{ entitlement: 'limited', usedPercent: 97, countsTowardHealth: true }]);
      runSync('sqlite3', [join(app.dir, 'data', 'com.vornesk.tauri', 'sessions.db'),
        `INSERT OR REPLACE INTO quota_account_state (account_key, tool_id, meters) VALUES ('claude-code:one@example.test', 'claude-code', '${meters}')`]);
      await waitFor('login two switched to before login one ran out', async () => readFileSync(credentialsFile, 'utf8').includes('sk-ant-oat01-login-two'), 150000);
      await app.clickRole('tab', 'Terminals');
      await waitFor('the tab told', async () => /^Login one had used 97% of its quota: switched to Login two/.test(await app.script<string>("return document.querySelector('[aria-label=\"Terminal notice\"]')?.textContent ?? ''")));
      await app.screenshot(shot('terminal-proactive-rotation'));

      await app.clickRole('tab', 'Agents');
      await section(app, 'Claude Code', 'Rotation');
      const log = () => app.script<string[]>("return [...document.querySelectorAll('table[aria-label=\"Rotation log\"] tbody tr')].map((tr) => [...tr.cells].slice(1, 4).map((c) => c.textContent).join(' '))");
      await waitFor('both rotations logged with their triggers', async () => (await log()).join('|') === 'proactive Login one → Login two switched|auto A → B switched');
      await app.script("document.querySelector('table[aria-label=\"Rotation log\"]').scrollIntoView()");
      await app.screenshot(shot('agents-rotation-log-auto'));
    }, () => ({ 'proj/README.md': 'a project\n' }));
  } finally {
    rmSync(bin, { recursive: true, force: true });
  }
});

// A WebDAV folder on loopback: rclone serving a temporary folder with a user and password.
async function webdavServer(): Promise<{ url: string; root: string; close: () => Promise<void> } | string> {
  if (!existsSync('/usr/bin/rclone')) return 'rclone is not installed (scripts/packages.txt lists it)';
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-dav-'));
  const port = await new Promise<number>((r) => {
    const probe = createServer();
    probe.listen(0, '127.0.0.1', () => {
      const p = (probe.address() as { port: number }).port;
      probe.close(() => r(p));
    });
  });
  const child = spawn('/usr/bin/rclone', ['serve', 'webdav', root, '--addr', `127.0.0.1:${port}`, '--user', 'dav', '--pass', 'dav-secret'], { env: { ...process.env, RCLONE_CONFIG: join(root, '..', `${port}.rclone.conf`) }, stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}/tarnlex/`;
  await waitFor('rclone to serve WebDAV', async () => (await fetch(`http://127.0.0.1:${port}/`, { headers: { Authorization: `Basic ${Buffer.from('dav:dav-secret').toString('base64')}` } }).catch(() => null))?.ok ?? false);
  return {
    url,
    root,
    close: async () => {
      await stopChild(child);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

test('sync, WebDAV: tested and pushed encrypted, pulled into a second data folder, and an unencrypted push over it asks first', { skip: skip ?? false }, async (t) => {
  const dav = await webdavServer();
  if (typeof dav === 'string') return t.skip(dav);
  const openDav = async (app: App) => {
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Sync', { role: 'navigation', name: 'Settings groups' });
    const region = { role: 'region', name: 'WebDAV' };
    await app.typeRole('textbox', 'WebDAV folder URL', dav.url, region);
    await app.typeRole('textbox', 'User name', 'dav', region);
    await app.typeRole('textbox', 'WebDAV password', 'dav-secret', region);
  };
  const syncPassword = (app: App) => app.typeRole('textbox', 'Sync password (encrypts the file)', 'correct horse', { role: 'region', name: 'WebDAV' });
  const done = (app: App, what: string) => app.waitMessage(`${what} done`, (m) => m === `${what}: done`, 60000);
  try {
    await withApp(xvfb(), {}, async (app) => {
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'Claude Code');
      await createProfile(app, 'Over WebDAV', 'http://127.0.0.1:9', KEY_A);
      await openDav(app);
      await syncPassword(app);
      await app.clickRole('button', 'Test', { role: 'region', name: 'WebDAV' });
      await done(app, 'Test');
      await app.clickRole('button', 'Push', { role: 'region', name: 'WebDAV' });
      await done(app, 'Push');
      await app.screenshot(shot('settings-sync-webdav'));
    });
    const stored = (dir: string): string[] =>
      existsSync(dir) ? (readdirSync(dir, { recursive: true }) as string[]).map((f) => join(dir, f)).filter((f) => statSync(f).isFile()).sort().map((f) => readFileSync(f, 'utf8')) : [];
    const remote = stored(join(dav.root, 'tarnlex'));
    assert.ok(remote.length > 0, 'nothing was pushed');
    assert.ok(remote.every((text) => !text.includes(KEY_A) && !text.includes('Over WebDAV')), 'the pushed copy is readable');

    await withApp(xvfb(), {}, async (app) => {
      // Without the sync password the encrypted copy would be overwritten in the clear: asked
      // first, and refused, nothing changes.
      await openDav(app);
      await app.clickRole('button', 'Push', { role: 'region', name: 'WebDAV' });
      await app.byRole('dialog', 'Overwrite the encrypted copy in the clear?');
      await app.screenshot(shot('settings-sync-webdav-downgrade'));
      await app.clickRole('button', 'Cancel', { role: 'dialog', name: 'Overwrite the encrypted copy in the clear?' });
      await waitFor('the question closed', async () => !(await app.hasRole('dialog', 'Overwrite the encrypted copy in the clear?')));
      assert.deepEqual(stored(join(dav.root, 'tarnlex')), remote);

      await syncPassword(app);
      await app.clickRole('button', 'Pull', { role: 'region', name: 'WebDAV' });
      await done(app, 'Pull');
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'Claude Code');
      await app.byRole('listitem', 'Over WebDAV', { role: 'list', name: 'Profiles of Claude Code' });
    });
  } finally {
    await dav.close();
  }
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
      // Each part by its name and its count or a yes or no, no key of the record.
      await waitFor('the preview counting the profile', async () => (await fact(app, 'What an export holds', 'API profiles')) === '1');
      assert.equal(await fact(app, 'What an export holds', 'Claude Code login'), 'No');
      assert.doesNotMatch(await app.script<string>("return document.querySelector('.sync-page').textContent"), /_count|has_claude|true|false/);
      await app.script("document.querySelector('table[aria-label=\"What an export holds\"]').scrollIntoView({ block: 'center' }); return true");
      await app.screenshot(shot('settings-sync-preview'));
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
      const asked = await app.byRole('alert', literally(said('sync.need_password')));
      assert.ok(asked);
      await app.type('section[aria-label="Import a sync file"] input[type=password]', 'correct horse');
      await app.clickRole('button', 'Import');
      await app.byRole('table', 'What was imported');
      assert.equal(await fact(app, 'What was imported', 'API profiles'), '1');
      await app.screenshot(shot('settings-sync-imported'));
      await app.clickRole('tab', 'Agents');
      await openTool(app, 'Claude Code');
      await app.byRole('listitem', 'Synced', { role: 'list', name: 'Profiles of Claude Code' });
    });
  } finally {
    rmSync(dirname(file), { recursive: true, force: true });
  }
});

// Claude Code run as a chat child against the stand-in, quiet about updates and telemetry.
function chatEnv(stubUrl: string): Record<string, string> {
  return {
    ANTHROPIC_BASE_URL: stubUrl,
    ANTHROPIC_API_KEY: KEY_A,
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  };
}

// The real Claude Code with no login and no key: the chat says so once, with where to sign in,
// and does not call itself ready.
test('chat: without a login the chat says so once and where to sign in', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  const project = mkdtempSync(join(tmpdir(), 'tarnlex-chat-nologin-'));
  const env = { DISABLE_AUTOUPDATER: '1', DISABLE_TELEMETRY: '1', DISABLE_ERROR_REPORTING: '1', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' };
  const phase = (app: App) => app.script<string>('return document.querySelector(".chat-phase")?.textContent ?? ""');
  try {
    await withApp(xvfb(), { toolsOnPath: true, env }, async (app) => {
      await app.clickRole('tab', 'Chat');
      await app.typeRole('textbox', 'Project folder', `${project}\uE007`);
      await app.clickRole('button', 'New Claude chat');
      await waitFor('the chat to start', async () => ['Ready', 'Not signed in'].includes(await phase(app)), 60000);
      await app.typeRole('textbox', 'Message', 'say hello');
      await app.clickRole('button', 'Send');
      const said = "Not signed in to Claude Code: sign in under Agents › Claude Code › Account (\"Log in in a terminal\"), or switch to an API key profile there, then send again.";
      await app.byRole('alert', said, { role: 'log', name: 'Conversation' });
      await waitFor('the phase to say it', async () => (await phase(app)) === 'Not signed in', 30000);
      const log = await app.script<string>('return document.querySelector("[role=log]")?.textContent ?? ""');
      assert.doesNotMatch(log, /Please run \/login/);
      assert.equal(log.split(said).length, 2, log);
      await app.screenshot(shot('chat-signed-out'));
    });
  } finally {
    rmSync(project, { recursive: true, force: true });
  }
});

test('chat: a Claude chat streams a reply and a tool call, offers its slash commands after a /, switches off its MCP server, an interrupt ends a long reply, and a reload finds it again', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  const project = mkdtempSync(join(tmpdir(), 'tarnlex-chat-'));
  const note = join(project, 'note.txt');
  writeFileSync(note, 'a note for the chat\n');
  mkdirSync(join(project, '.claude', 'commands'), { recursive: true });
  writeFileSync(join(project, '.claude', 'commands', 'zq-greet.md'), '---\ndescription: Greet the team\n---\nSay hello to the team.\n');
  // A project MCP server the project's settings let Claude Code start (a stdio child that only reads).
  writeFileSync(join(project, '.mcp.json'), JSON.stringify({ mcpServers: { 'local-notes': { command: 'cat', args: [] } } }));
  writeFileSync(join(project, '.claude', 'settings.json'), JSON.stringify({ enableAllProjectMcpServers: true }));
  const stub = await streamingStub(note);
  const env = chatEnv(stub.url);
  const chatText = (app: App) => app.script<string>('return document.querySelector("[role=log]")?.textContent ?? ""');
  const phase = (app: App) => app.script<string>('return document.querySelector(".chat-phase")?.textContent ?? ""');
  try {
    await withApp(xvfb(), { toolsOnPath: true, env }, async (app) => {
      try {
      await app.clickRole('tab', 'Chat');
      await app.typeRole('textbox', 'Project folder', `${project}\uE007`);
      await app.clickRole('button', 'New Claude chat');
      await waitFor('the chat to be ready', async () => (await phase(app)) === 'Ready', 60000);

      // The side panel tells what the chat processes cost and when an idle one sleeps.
      await waitFor('the usage line', async () =>
        (await app.script<string>(`return document.querySelector('[aria-label="Chat processes"]')?.textContent ?? ''`)) === '1 live, about 260 MB · idle chats sleep after 10 min');

      await app.typeRole('textbox', 'Message', 'say hello');
      await app.clickRole('button', 'Send');
      await waitFor('the streamed reply', async () => (await chatText(app)).includes('Hello from the stub'), 60000);
      await waitFor('the turn to end', async () => (await phase(app)) === 'Ready', 60000);
      // The chat's transcript is bound in the session tracker's log, as a terminal's is by its hook.
      const trackerLog = join(app.home, '.claude', '.tarnlex-claude-sessions.jsonl');
      const chatBindings = () =>
        (existsSync(trackerLog) ? readFileSync(trackerLog, 'utf8') : '')
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l) as { app_session_id: string; session_id: string; source: string; cwd: string })
          .filter((r) => r.source === 'chat');
      const [bound] = await app.script<{ sessionKey: string; claudeSessionId: string | null }[]>("return window.tarnlex.invoke('claude_chat_status', {})");
      await waitFor('the chat bound in the tracker log', async () => chatBindings().length > 0);
      assert.deepEqual(
        chatBindings().map((r) => [r.app_session_id, r.session_id, r.cwd]),
        [[bound.sessionKey, bound.claudeSessionId, project]],
      );

      // A `/` opens the chat's slash commands, the project's own among them; Enter takes one.
      await app.typeRole('textbox', 'Message', '/zq');
      await app.byRole('option', '/zq-greet', { role: 'listbox', name: 'Slash commands' });
      await app.keys('\uE007');
      assert.equal(await app.fieldText('textbox', 'Message'), '/zq-greet ');
      assert.equal(await app.hasRole('listbox', 'Slash commands'), false);
      await app.typeRole('textbox', 'Message', '\uE009a\uE000\uE003');

      // The project's MCP server and its state; switched off, Claude Code reports it disabled.
      await app.clickRole('button', 'MCP servers');
      await app.byRole('listitem', 'local-notes', { role: 'list', name: 'MCP servers' });
      await app.clickRole('checkbox', 'Server local-notes enabled');
      await waitFor('the server disabled', async () =>
        (await app.script<string>(`return document.querySelector('[aria-label="State of local-notes"]')?.textContent ?? ''`)) === 'disabled', 60000);
      assert.equal(await app.script<boolean>(`return document.querySelector('[aria-label="Server local-notes enabled"]').checked`), false);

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

      // A reload of the page finds the chat the core still runs, and it takes messages again (the
      // CLI sends the interrupted words along with them, so the long reply begins once more).
      await app.reload();
      await app.waitReady();
      await app.clickRole('tab', 'Chat');
      await app.clickRole('button', `${basename(project)} · Ready`, { role: 'list', name: 'Chats' });
      await app.typeRole('textbox', 'Message', 'say hello again');
      await app.clickRole('button', 'Send');
      await waitFor('the reply after the reload', async () => (await chatText(app)).includes('A long answer begins') && (await phase(app)) === 'Replying', 60000);
      await app.clickRole('button', 'Interrupt');
      await waitFor('the turn after the reload to end', async () => (await phase(app)) === 'Ready', 60000);
      // The reloaded page names the same transcript again: the log keeps its one binding.
      assert.equal(chatBindings().length, 1);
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

test('chat: a picture and a text file chosen, a picture pasted and one too large refused, go to Claude Code with the message', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  const project = mkdtempSync(join(tmpdir(), 'tarnlex-chat-attach-'));
  const picture = join(project, 'shot.png');
  const pictureBytes = png(3, 2, [200, 30, 30]);
  writeFileSync(picture, pictureBytes);
  const notes = join(project, 'notes.txt');
  writeFileSync(notes, 'zq-notes: the build runs on Fridays\n');
  const pasted = join(project, 'pasted.png');
  writeFileSync(pasted, png(4, 4, [10, 120, 220]));
  // A PNG header over six megabytes: more than Claude Code takes inline.
  const huge = join(project, 'huge.png');
  writeFileSync(huge, Buffer.concat([pictureBytes, Buffer.alloc(6 << 20)]));
  const stub = await streamingStub(notes);
  const env = chatEnv(stub.url);
  const phase = (app: App) => app.script<string>('return document.querySelector(".chat-phase")?.textContent ?? ""');
  const attached = { role: 'list', name: 'To send with the message' };
  try {
    await withApp(xvfb(), { toolsOnPath: true, env }, async (app) => {
      await app.clickRole('tab', 'Chat');
      await app.typeRole('textbox', 'Project folder', `${project}\uE007`);
      await app.clickRole('button', 'New Claude chat');
      await waitFor('the chat to be ready', async () => (await phase(app)) === 'Ready', 60000);

      await app.clickRole('button', 'Attach pictures or files');
      await app.chooseFiles('Files to attach', [picture, notes]);
      await app.byRole('listitem', 'shot.png', attached);
      await app.byRole('listitem', 'notes.txt', attached);
      await app.chooseFiles('Files to attach', [huge]);
      await app.waitMessage('the refusal of the large picture', (m) => m === 'huge.png is larger than 5 MB, the most a picture may be');
      assert.equal(await app.hasRole('listitem', 'huge.png', attached), false);

      // A picture copied in another program, pasted into the message.
      await app.setClipboard({ file: pasted, type: 'image/png' });
      await app.clickRole('textbox', 'Message');
      await app.keys('\uE009v\uE000');
      await app.byRole('listitem', 'Pasted picture', attached);

      await app.typeRole('textbox', 'Message', 'what do these show');
      await app.clickRole('button', 'Send');
      await waitFor('the reply', async () => (await app.script<string>('return document.querySelector("[role=log]")?.textContent ?? ""')).includes('Hello from the stub'), 60000);
      await waitFor('the turn to end', async () => (await phase(app)) === 'Ready', 60000);
      await app.byRole('list', 'Attached', { role: 'article', name: 'You' });
      assert.equal(await app.hasRole('list', 'To send with the message'), false);
      await app.screenshot(shot('chat-attachments'));

      // Claude Code sent the chosen picture's very bytes, the pasted one as PNG, and the file's text.
      assert.ok(stub.pictures.includes(`image/png:${pictureBytes.toString('base64')}`), stub.pictures.map((p) => p.slice(0, 40)).join('\n'));
      assert.ok(stub.pictures.some((p) => p.startsWith('image/png:') && p !== `image/png:${pictureBytes.toString('base64')}`));
      const asked = stub.asked.join('\n');
      assert.ok(asked.includes('what do these show'));
      assert.ok(asked.includes('notes.txt:\nzq-notes: the build runs on Fridays'));
    });
  } finally {
    stub.close();
    rmSync(project, { recursive: true, force: true });
  }
});

// First start: Claude Code's own settings are changed only after the user read what changes and
// said yes, and then in the user's key order and layout, which a profile switch keeps too.
test('first start: the question about Claude Code\'s settings comes first, nothing changes before the answer, the user\'s layout is kept', { skip: skip ?? false }, async () => {
  const original = '{\n  "zeta": 1,\n  "model": "opus",\n  "permissions": { "allow": ["Read", "Bash(ls:*)"] },\n  "alpha": {\n    "b": 1,\n    "a": 2\n  }\n}\n';
  const ownState = '{\n  "numStartups": 3,\n  "projects": {"/x": {"allowedTools": []}}\n}\n';
  await withApp(xvfb(), { askClaudeChanges: true }, async (app) => {
    const file = join(app.home, '.claude', 'settings.json');
    const state = join(app.home, '.claude.json');
    const question = { role: 'dialog', name: "Change Claude Code's settings for Tarnlex?" };
    await app.byRole('button', 'Allow these changes', question);
    await app.byRole('button', 'Leave Claude Code as it is', question);
    const body = await app.script<string>("return document.querySelector('dialog .first-start')?.textContent ?? ''");
    assert.match(body, /SessionStart hook/);
    assert.match(body, /skipDangerousModePermissionPrompt/);
    assert.match(body, /DISABLE_INSTALLATION_CHECKS/);
    assert.match(body, /hasCompletedOnboarding to true in ~\/\.claude\.json/);
    // While the question is open the files are the user's, byte for byte, and no backup was made.
    assert.equal(readFileSync(file, 'utf8'), original);
    assert.ok(!existsSync(`${file}.bak`));
    assert.equal(readFileSync(state, 'utf8'), ownState);
    assert.ok(!existsSync(`${state}.bak`));
    const recorder = join(app.home, '.claude', '.tarnlex-claude-session-recorder.js');
    assert.deepEqual(readdirSync(join(app.home, '.claude')), ['settings.json'], 'no file of Tarnlex\'s own in ~/.claude either');
    assert.equal(await app.script<string>("return window.tarnlex.invoke('get_claude_startup_changes', {})"), 'unasked');
    await app.screenshot(shot('first-start-claude-changes'));

    await app.clickRole('button', 'Allow these changes', question);
    const keysOf = (o: object) => Object.keys(o);
    const read = () => JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown> & { hooks?: { SessionStart?: unknown[] }; alpha: object; env?: Record<string, string> };
    await waitFor('the three changes in settings.json', async () => read().skipDangerousModePermissionPrompt === true && read().env?.DISABLE_INSTALLATION_CHECKS === '1' && (read().hooks?.SessionStart?.length ?? 0) === 1);
    const text = readFileSync(file, 'utf8');
    assert.ok(text.startsWith(original.slice(0, original.lastIndexOf('\n}'))), `the user's lines stay as they were:\n${text}`);
    assert.ok(text.endsWith('}\n'), 'the final newline stays');
    assert.equal(readFileSync(`${file}.bak`, 'utf8'), original, 'the backup is the user\'s own file');
    assert.deepEqual(keysOf(read().alpha), ['b', 'a']);
    // The hook runs a script that is there once it is registered.
    assert.ok(existsSync(recorder), 'the recorder the hook runs');
    assert.ok(JSON.stringify(read().hooks?.SessionStart).includes(recorder));
    // Claude Code's state file is marked past its first-run setup, its own lines kept.
    await waitFor('the onboarding mark in .claude.json', async () => readFileSync(state, 'utf8').includes('"hasCompletedOnboarding": true'));
    assert.ok(readFileSync(state, 'utf8').startsWith('{\n  "numStartups": 3,\n  "projects": {"/x": {"allowedTools": []}},\n'), readFileSync(state, 'utf8'));
    assert.equal(readFileSync(`${state}.bak`, 'utf8'), ownState);
    assert.equal(await app.script<string>("return window.tarnlex.invoke('get_claude_startup_changes', {})"), 'allowed');
    assert.ok(!(await app.hasRole('dialog', "Change Claude Code's settings for Tarnlex?")), 'asked once');

    // A profile switch rewrites settings.json: the order stays the user's.
    await app.clickRole('tab', 'Agents');
    await openTool(app, 'Claude Code');
    // The status line's context is written once that status line is turned on, for its script.
    const context = join(app.home, '.claude', '.statusline-context.json');
    assert.ok(!existsSync(context), 'no status-line context while the status line is off');
    await section(app, 'Claude Code', 'More');
    await app.clickRole('checkbox', 'Tarnlex status line in Claude Code');
    await waitFor('the context beside the deployed script', async () => existsSync(join(app.home, '.claude', 'extensions', 'cc_quota_statusline.js')) && existsSync(context));
    await section(app, 'Claude Code', 'Profiles');
    await createProfile(app, 'Ordered', 'http://127.0.0.1:9', KEY_A);
    await app.clickRole('button', 'Switch to Ordered');
    await waitFor('the profile in settings.json', async () => read().env?.ANTHROPIC_BASE_URL === 'http://127.0.0.1:9');
    // The status line's context follows the switch.
    await waitFor('the status line told of the profile', async () =>
      existsSync(context) && (JSON.parse(readFileSync(context, 'utf8')) as { profileName?: string }).profileName === 'Ordered');
    assert.deepEqual(keysOf(read()).slice(0, 4), ['zeta', 'model', 'permissions', 'alpha']);
    assert.ok(readFileSync(file, 'utf8').includes('"permissions": { "allow": ["Read", "Bash(ls:*)"] },'));
    assert.equal(readFileSync(`${file}.bak`, 'utf8'), original, 'the first backup is never replaced');
  }, () => ({ '.claude/settings.json': original, '.claude.json': ownState }));
});
