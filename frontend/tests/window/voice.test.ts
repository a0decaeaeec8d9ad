// Voice input in the real window: the speech, shortcut and polish settings saved and tested
// against a loopback stub of the cloud services, the voice history page, and prompt suggestions
// typed into a shell terminal.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

interface Seen {
  method: string;
  url: string;
  auth: string;
  body: string;
}

// DashScope's and the chat service's endpoints on loopback; every request is recorded.
async function cloudStub(): Promise<{ seen: Seen[]; base: string; server: Server }> {
  const seen: Seen[] = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c: Buffer) => (body += c.toString('utf8')));
    req.on('end', () => {
      seen.push({ method: req.method ?? '', url: req.url ?? '', auth: String(req.headers.authorization ?? ''), body });
      res.setHeader('Content-Type', 'application/json');
      if (req.url?.endsWith('/models')) return res.end('{"data":[]}');
      const user = body ? (JSON.parse(body) as { messages: { content: unknown }[] }).messages.at(-1)?.content : '';
      const content = typeof user === 'string' && user !== 'ok' ? '["跑一下测试","提交代码"]' : 'ok';
      res.end(JSON.stringify({ choices: [{ message: { content } }] }));
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return { seen, base: `http://127.0.0.1:${(server.address() as { port: number }).port}`, server };
}

const invoke = <T>(app: App, cmd: string, args: unknown) => app.script<T>(`return window.tarnlex.invoke(${JSON.stringify(cmd)}, arguments[0])`, args);

test('voice settings: speech, shortcuts and polish saved and tested against the stub; the history listed, deleted and cleared', { skip: skip ?? false }, async () => {
  const { seen, base, server } = await cloudStub();
  try {
    await withApp({}, () => ({}), async (app) => {
      await invoke(app, 'set_setting', { key: 'asr.mainlandBaseUrl', value: `${base}/cn` });
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Voice input', { role: 'navigation', name: 'Settings groups' });

      const speech = { role: 'region', name: 'Speech recognition' };
      await app.typeRole('textbox', 'Model', '-v2', speech);
      await app.type('section[aria-label="Speech recognition"] input[type=password]', 'sk-asr-key');
      await app.clickRole('button', 'Save Speech recognition');
      await app.clickRole('button', 'Test Speech recognition');
      await waitFor('the speech test outcome', async () => (await app.script<string>("return document.querySelector('section[aria-label=\"Speech recognition\"] [role=status]')?.textContent ?? ''")) === 'Connection works');
      const saved = await invoke<{ apiKey: string; model: string }>(app, 'asr_get_config', {});
      assert.equal(saved.apiKey, 'sk-asr-key');
      assert.equal(saved.model, 'qwen3-asr-flash-v2');
      const models = seen.find((s) => s.url === '/cn/compatible-mode/v1/models');
      assert.ok(models, 'the test reached the stub');
      assert.equal(models.auth, 'Bearer sk-asr-key');
      // Callers read the key in the clear; on disk it is sealed.
      const db = join(app.dir, 'data', 'com.vornesk.tauri', 'sessions.db');
      const atRest = execFileSync('sqlite3', [db, "SELECT value FROM settings WHERE key = 'asr.apiKey'"], { encoding: 'utf8' }).trim();
      assert.ok(atRest.length > 0, 'the key is stored');
      assert.ok(!atRest.includes('sk-asr-key'), `the key is sealed at rest: ${atRest}`);

      // A shortcut the parser refuses comes back as a warning; the others are kept.
      await app.clearRole('textbox', 'Hold to talk (normal)');
      await app.typeRole('textbox', 'Hold to talk (normal)', 'F9, Hyper+A');
      await app.clickRole('button', 'Save Global shortcuts');
      await app.byRole('listitem', 'Hyper+A 解析失败: 参数无效: 未知修饰键: hyper', { role: 'list', name: 'Shortcut warnings' });
      assert.deepEqual((await invoke<{ normal: string[] }>(app, 'voice_get_shortcuts', {})).normal, ['F9', 'Hyper+A']);

      const polish = { role: 'region', name: 'AI polish' };
      await app.clickRole('checkbox', 'Enable AI polish, voice chat and the voice assistant', polish);
      await app.clearRole('textbox', 'Service URL');
      await app.typeRole('textbox', 'Service URL', base, polish);
      await app.type('section[aria-label="AI polish"] input[type=password]', 'sk-polish');
      await app.clickRole('button', 'Save AI polish');
      await app.clickRole('button', 'Test AI polish');
      await waitFor('the polish test outcome', async () => (await app.script<string>("return document.querySelector('section[aria-label=\"AI polish\"] [role=status]')?.textContent ?? ''")) === 'Connection works');
      const test = seen.find((s) => s.url === '/v1/chat/completions' && s.auth === 'Bearer sk-polish');
      assert.ok(test, 'the polish test reached the stub');
      assert.equal((JSON.parse(test.body) as { temperature: number }).temperature, 0.3);
      assert.equal((await invoke<{ enabled: boolean }>(app, 'voice_get_polish_config', {})).enabled, true);
      await app.screenshot(shot('settings-voice'));

      for (const raw of ['第一条语音', '第二条语音'])
        await invoke(app, 'voice_history_add', { input: { raw_text: raw, polished_text: `${raw}。`, source: 'inApp', skill_id: 'default', polish_enabled: true } });
      await app.clickRole('button', 'Voice history', { role: 'navigation', name: 'Settings groups' });
      await app.byRole('listitem', '第二条语音。', { role: 'list', name: 'Voice history entries' });
      await app.screenshot(shot('settings-voice-history'));
      await app.clickRole('button', 'Delete', { role: 'listitem', name: '第二条语音。' });
      await waitFor('one entry left', async () => (await invoke<unknown[]>(app, 'voice_history_list', {})).length === 1);
      await app.clickRole('button', 'Clear history');
      await app.clickRole('button', 'OK', { role: 'dialog', name: 'Clear all 1 voice history entries?' });
      await waitFor('the empty state', async () => (await app.script<string>("return document.body.innerText")).includes('Nothing dictated yet'));
    });
  } finally {
    server.close();
  }
});

test('prompt suggestions: asked from a shell terminal, shown above it, and a click types one in', { skip: skip ?? false }, async () => {
  const { seen, base, server } = await cloudStub();
  try {
    await withApp({}, () => ({}), async (app) => {
      await invoke(app, 'save_suggestion_config', { config: { enabled: true, baseUrl: base, apiKey: 'sk-suggest', model: 'm', count: 2, extraInstructions: '' } });
      await app.clickRole('button', 'New shell terminal');
      await app.typeInTerminal('echo password: hunter2\n');
      await app.waitScreen('the echo', (text) => text.includes('hunter2'));
      await app.clickRole('button', 'Suggest next steps');
      await app.byRole('button', 'Type the suggestion: 跑一下测试', { role: 'toolbar', name: 'Next-step suggestions' });
      const sent = seen.find((s) => s.auth === 'Bearer sk-suggest');
      assert.ok(sent);
      const context = (JSON.parse(sent.body) as { messages: { content: string }[] }).messages[1].content;
      assert.ok(context.includes('password: [已脱敏]'), 'the secret was masked before it left');
      assert.ok(!context.includes('hunter2'));
      await app.screenshot(shot('terminal-suggestions'));
      await app.clickRole('button', 'Type the suggestion: 跑一下测试');
      await app.waitScreen('the suggestion typed into the shell', (text) => text.includes('跑一下测试'));
    });
  } finally {
    server.close();
  }
});
