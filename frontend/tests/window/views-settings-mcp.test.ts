// Settings, the MCP server in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

test('settings, MCP: the endpoint serves with its address and health, a token is shown once, works, and is deleted', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'MCP / Remote access', { role: 'navigation', name: 'Settings groups' });
    // The endpoint probes itself 10 s after start and then every minute: on a machine too busy
    // for the first probe's 5 s, the next one tells.
    await waitFor('the endpoint serving', async () => (await app.script<string>("return document.querySelector('[aria-label=\"Status\"]')?.textContent ?? ''")) === 'Serving, loopback probe healthy', 150000);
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

    // The self-check runs against the real endpoint: every item passes.
    await app.clickRole('button', 'Run the check');
    await waitFor('the check verdict', async () =>
      (await app.script<string>("return document.querySelector('[aria-label=\"Verdict\"]')?.textContent ?? ''")).startsWith('Healthy'), 60000);
    const items = await app.script<string[]>(
      "return [...document.querySelectorAll('[aria-label=\"Check items\"] tbody tr')].map((r) => r.textContent)");
    assert.equal(items.length, 5);
    assert.ok(items.every((row) => row.includes('Passed')), items.join('\n'));
    await app.screenshot(shot('mcp'));

    // It works against the endpoint, with its scope.
    const answer = await ping(token);
    assert.equal(answer.status, 200);
    assert.deepEqual(((await answer.json()) as { data: { scope: unknown } }).data.scope, { limited_to: ['local'] });

    await app.clickRole('button', 'I have saved it');
    assert.equal(await app.hasRole('group', 'New token'), false, 'the plain token is gone from the page');
    await app.clickRole('button', 'Delete token ci');
    await app.clickRole('button', 'Delete', { role: 'dialog', name: 'Delete the token "ci"?' });
    await waitFor('the list empty', async () => (await app.script<string>("return document.querySelector('[aria-label=\"Access tokens\"] .state.empty')?.textContent ?? ''")) === 'No named tokens yet');
    assert.equal((await ping(token)).status, 401, 'a deleted token is refused');

    // ask_project switched off here is refused before anything starts; on again, it is asked.
    const install = JSON.parse(readFileSync(endpointFile, 'utf8')).token as string;
    const askProject = async () =>
      (await (
        await fetch(rpcUrl, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${install}` },
          body: JSON.stringify({ tool: 'ask_project', args: { path: endpointFile, prompt: 'hello' } }),
        })
      ).json()) as { ok: boolean; kind: string; error: string };
    const allow = 'Allow ask_project (a headless claude inside the target project)';
    assert.equal(await app.script<boolean>('return document.querySelector(\'[aria-label="Project tools"] input[type=checkbox]\').checked'), true);
    await app.clickRole('checkbox', allow);
    await waitFor('ask_project refused', async () => (await askProject()).kind === 'denied');
    assert.ok((await askProject()).error.startsWith('ask_project 已在「设置 → MCP 接入」里关闭'));
    await app.script('document.querySelector(\'[aria-label="Project tools"]\').scrollIntoView(); return true');
    await app.screenshot(shot('mcp-project-tools'));
    await app.clickRole('checkbox', allow);
    await waitFor('ask_project asked again', async () => (await askProject()).kind === 'notfound');
  });
});

test('settings, MCP: the page says where the endpoint listens and which token gets in on which route', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'MCP / Remote access', { role: 'navigation', name: 'Settings groups' });
    const text = (label: string) => app.script<string>(`return document.querySelector('[aria-label="Who can reach it"] [aria-label="${label}"]')?.textContent ?? ''`);
    const address = await waitFor('the listening address', async () => {
      const shown = await text('Listens on');
      return /^127\.0\.0\.1:\d+$/.test(shown) ? shown : null;
    }, 150000);
    assert.equal(await text('Reachable from'), 'This computer only (loopback): other computers on the network cannot connect');
    const endpointFile = join(app.dir, 'data', 'com.vornesk.tauri', 'mcp-rpc.json');
    assert.ok((await text('Install token')).includes(endpointFile));
    assert.equal(JSON.parse(readFileSync(endpointFile, 'utf8')).url, `http://${address}/mcp-rpc`);
    assert.equal(await text('Unscoped tokens'), 'None');

    // One token for every workspace, one for this machine's workspace only.
    const created: Record<string, string> = {};
    for (const [name, scope] of [['ci-all', ''], ['ci-local', 'local']]) {
      await app.typeRole('textbox', 'Name', name);
      if (scope) await app.typeRole('textbox', 'Workspaces', scope);
      await app.clickRole('button', 'Create token');
      await app.byRole('group', 'New token');
      created[name] = await app.script<string>("return document.querySelector('[aria-label=\"Token\"]')?.textContent ?? ''");
      await app.clickRole('button', 'I have saved it');
    }
    await waitFor('both tokens described', async () => (await text('Workspace-scoped tokens')).startsWith('ci-local'));
    assert.equal(await text('Unscoped tokens'), 'Every tool and workspace, through tarnlex-mcp and over HTTP (/mcp): ci-all');
    assert.equal(await text('Workspace-scoped tokens'), 'ci-local: only through tarnlex-mcp, limited to local; refused on /mcp');
    assert.equal(await text('Remote host tunnels'), 'None');
    await app.script('document.querySelector(\'[aria-label="Who can reach it"]\').scrollIntoView(); return true');
    await app.screenshot(shot('mcp-exposure'));

    // What the page says is what the endpoint does.
    const initialize = (token: string) =>
      fetch(`http://${address}/mcp`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', Authorization: `Bearer ${token}` },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'window-test', version: '1' } } }),
      });
    const refused = await initialize(created['ci-local']!);
    assert.equal(refused.status, 401);
    assert.match(((await refused.json()) as { error: string }).error, /^该 token 限定了 workspace 作用域/);
    assert.equal((await initialize(created['ci-all']!)).status, 200);
    const ping = await fetch(`http://${address}/mcp-rpc`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${created['ci-local']}` },
      body: '{"tool":"ping","source":"window-test"}',
    });
    assert.equal(ping.status, 200, 'the scoped token still works through the private route');
  });
});
