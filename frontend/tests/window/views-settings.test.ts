// Settings: integrations, notifications and instances in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, runSync, said, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';
import { addHookChannel, webhookStub } from './views-shared';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

test('settings, integrations: Cursor connected and disconnected keeping its other server, Zed\'s commented file refused untouched', { skip: skip ?? false }, async () => {
  const cursorBefore = JSON.stringify({ mcpServers: { mine: { command: 'node' } } });
  const zedBefore = '{\n  // my theme\n  "theme": "One"\n}\n';
  await withApp({}, () => ({ '.cursor/mcp.json': cursorBefore, '.config/zed/settings.json': zedBefore }), async (app) => {
    const home = app.home;
    const state = (name: string) => app.script<string>(`return document.querySelector('[aria-label="Entry of ${name}"]')?.textContent ?? ''`);
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Integrations', { role: 'navigation', name: 'Settings groups' });
    await waitFor('ten clients listed', async () =>
      (await app.script<number>("return document.querySelectorAll('[aria-label=\"MCP clients\"] tbody tr').length")) === 10, 60000);
    assert.equal(await state('Cursor'), 'Not connected');

    await app.clickRole('button', 'Connect Cursor');
    await waitFor('Cursor connected', async () => (await state('Cursor')) === 'Connected');
    const cursor = JSON.parse(readFileSync(join(home, '.cursor', 'mcp.json'), 'utf8'));
    assert.deepEqual(cursor.mcpServers.mine, { command: 'node' });
    assert.equal(cursor.mcpServers.tarnlex.command, join(BUILD_DIR, 'bin', 'tarnlex-mcp'));
    assert.equal(cursor.mcpServers.tarnlex.env.TARNLEX_TOKEN.length, 43);
    assert.equal(await app.hasRole('list', 'Problems of Cursor'), false, 'a fresh entry has nothing to repair');

    // Zed's settings with a comment are not JSON: refused with the core's text in the page's language, left as they were.
    await app.clickRole('button', 'Connect Zed');
    await app.waitMessage('the refusal', (m) => m.includes(said('error.json', { detail: '' })));
    assert.equal(readFileSync(join(home, '.config', 'zed', 'settings.json'), 'utf8'), zedBefore);
    assert.equal(await state('Zed'), 'Not connected');
    await app.screenshot(shot('integrations'));

    // Choosing HTTP for Claude Code says what it exposes and points back to stdio.
    assert.equal(await app.hasRole('note', 'Transport'), false, 'stdio, the default, needs no warning');
    await app.byRole('combobox', 'Transport');
    await app.script("const s = Array.from(document.querySelectorAll('select')).find(x => x.closest('label')?.textContent.startsWith('Transport')); s.value = 'http'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
    const note = await waitFor('the HTTP warning', async () => (await app.script<string>("return document.querySelector('[role=note][aria-label=\"Transport\"]')?.textContent ?? ''")) || null);
    assert.match(note, /bearer token in clear/);
    assert.match(note, /Use stdio/);
    await app.screenshot(shot('integrations-http-warning'));

    await app.clickRole('button', 'Disconnect Cursor');
    await waitFor('Cursor disconnected', async () => (await state('Cursor')) === 'Not connected');
    assert.deepEqual(JSON.parse(readFileSync(join(home, '.cursor', 'mcp.json'), 'utf8')), { mcpServers: { mine: { command: 'node' } } });
  });
});

test('settings, notifications: a generic webhook channel is added, tested against a loopback endpoint with its signed body, and its secret never shown', { skip: skip ?? false }, async () => {
  const { received, port, close } = await webhookStub();
  const secret = 'hook-signing-secret-7f3a';
  try {
    await withApp({}, () => ({}), async (app) => {
      await addHookChannel(app, port, secret);
      const form = { role: 'dialog', name: 'Add a notification channel' };
      await app.clickRole('checkbox', 'Quota running low', form);
      await app.clickRole('button', 'Save', form);
      await app.byRole('button', 'Test Team hook', { role: 'table', name: 'Notification channels' });
      const stored = await app.script<{ secret: string; events: string[] }[]>("return window.tarnlex.invoke('list_notifications', {})");
      assert.equal(stored.length, 1);
      assert.equal(stored[0].secret, '••••••', 'the page only ever gets the mask');
      assert.deepEqual(stored[0].events, ['answer_done', 'session_error', 'quota_low']);
      const settings = await app.script<Record<string, string>>("return window.tarnlex.invoke('get_all_settings', {})");
      assert.equal(settings['notifications_enabled'], 'true');

      await app.clickRole('button', 'Test Team hook');
      const outcome = await waitFor('the test outcome', async () => {
        const text = await app.script<string>("return document.querySelector('[aria-label=\"Test result of channel 1\"]')?.textContent ?? ''");
        return text || null;
      });
      assert.match(outcome, /^Test sent \(status 200, \d+ ms\)$/);
      assert.equal(received.length, 1);
      assert.equal(received[0].url, '/hook/T0KEN');
      const body = JSON.parse(received[0].body) as Record<string, string>;
      assert.equal(body.event, 'test');
      assert.equal(body.text, '测试通知\n\n这是一条来自 Tarnlex 的测试通知。你能看到它，说明Webhook通道配置正常。');
      assert.equal(received[0].signature, 'sha256=' + createHmac('sha256', secret).update(received[0].body).digest('hex'));
      await app.screenshot(shot('settings-notifications'));

      // Editing shows that a secret is kept, never the secret itself.
      await app.clickRole('button', 'Edit Team hook');
      const edit = { role: 'dialog', name: 'Edit the channel "Team hook"' };
      await app.byRole('textbox', 'Signing secret', edit);
      const boxes = await app.script<{ value: string; placeholder: string }>(
        "const i = document.querySelector('dialog input[type=password]'); return { value: i.value, placeholder: i.placeholder }",
      );
      assert.deepEqual(boxes, { value: '', placeholder: 'Stored (type a new value to replace it)' });
      assert.equal((await app.script<string>('return document.body.innerText')).includes(secret), false);
      await app.screenshot(shot('settings-notifications-edit'));
      await app.clickRole('button', 'Save', edit);
      await app.clickRole('button', 'Test Team hook');
      await waitFor('the second test', async () => received.length === 2);
      assert.equal(received[1].signature, 'sha256=' + createHmac('sha256', secret).update(received[1].body).digest('hex'), 'an edit without a new secret keeps it');

      await app.clickRole('button', 'Delete Team hook');
      await app.clickRole('button', 'Delete', { role: 'dialog', name: 'Delete the channel "Team hook"?' });
      await waitFor('the list empty', async () => (await app.script<string>("return document.querySelector('.settings-page .state.empty')?.textContent ?? ''")) === 'No notification channels yet');
    });
  } finally {
    close();
  }
});

test('settings, instances: a second instance\'s profiles previewed with their notes, imported, and listed among this instance\'s', { skip: skip ?? false }, async () => {
  await withApp({}, () => ({}), async (app) => {
    // Instance 2's data folder as an older version left it: its keys in the clear (sealed keys
    // come only with its key file, which it lacks, so the sealed one cannot be opened).
    const source = join(app.dir, 'data', 'com.vornesk.tauri', 'instance-2');
    mkdirSync(source, { recursive: true });
    runSync('sqlite3', [
      join(source, 'sessions.db'),
      "CREATE TABLE api_profiles (id TEXT PRIMARY KEY, name TEXT, provider TEXT, api_key TEXT, base_url TEXT, is_active INTEGER," +
        " tool_id TEXT, model TEXT, use_proxy INTEGER, auth_type TEXT, oauth_payload TEXT, created_at TEXT, updated_at TEXT);" +
        " INSERT INTO api_profiles VALUES ('p1', 'relay', 'custom', 'sk-relay-0123456789', 'https://relay.example', 1, 'claude-code', '', 0, 'api_key', NULL, '2025-01-01 10:00:00', '2025-01-01 10:00:00');" +
        " INSERT INTO api_profiles VALUES ('p2', 'lost', 'custom', 'enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', '', 0, 'codex', 'gpt-5', 0, 'api_key', NULL, '2025-01-02 10:00:00', '2025-01-02 10:00:00');" +
        " INSERT INTO api_profiles VALUES ('p3', 'reuse', '_claude_reuse', '', '', 0, 'claude-code', '', 0, 'api_key', NULL, '2025-01-03 10:00:00', '2025-01-03 10:00:00');",
    ]);
    await app.clickRole('tab', 'Settings');
    await app.clickRole('button', 'Instances', { role: 'navigation', name: 'Settings groups' });
    await app.clickRole('button', 'Import from another instance');
    await app.clickRole('button', said('accounts.instance_numbered', { n: '2' }), { role: 'navigation', name: 'Source instances' });
    const rows = () =>
      app.script<string[]>("return Array.from(document.querySelectorAll('[aria-label=\"Profiles to import\"] tbody tr')).map((r) => r.textContent)");
    await waitFor('the preview', async () => (await rows()).length === 3);
    const [relay, lost, reuse] = await rows();
    assert.match(relay, /relay.*claude-code.*https:\/\/relay\.example/);
    assert.match(lost, /lost.*codex.*gpt-5 · API Key 无法解密，导入后需重新填写/);
    assert.match(reuse, /复用 Claude 认证是虚拟档案，不能作为独立凭证导入/);
    assert.equal(await app.script<boolean>("return document.querySelector('input[aria-label=\"Import reuse\"]').disabled"), true);
    await app.screenshot(shot('settings-instances'));
    await app.clickRole('button', 'Import selected (2)');
    const outcome = await waitFor('the counts', async () =>
      app.script<string>("return document.querySelector('[aria-label=\"Import result\"] [role=status]')?.textContent ?? ''"),
    );
    assert.equal(outcome, 'Imported 2, replaced 0, skipped 0');
    const problems = await app.script<string>("return document.querySelector('[aria-label=\"Problems\"]')?.textContent ?? ''");
    assert.match(problems, /档案 lost（来自实例 2） 的 API Key 无法解密，已导入为空，请重新填写/);
    await app.screenshot(shot('settings-instances-imported'));
    await app.clickRole('button', 'Close', { role: 'dialog', name: 'Import from another instance' });
    await app.clickRole('tab', 'Agents');
    await app.clickRole('button', 'Claude Code', { role: 'navigation', name: 'Agent tools' });
    await app.byRole('listitem', 'relay（来自实例 2）', { role: 'list', name: 'Profiles of Claude Code' });
  });
});
