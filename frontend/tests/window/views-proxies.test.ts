// The proxies in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, get, request, type IncomingHttpHeaders } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { codexLogin } from './fixtures';
import { App, BUILD_DIR, freePort, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

// A real tinyproxy on loopback; what reaches the stub behind it carries tinyproxy's Via header.
async function startTinyproxy(): Promise<{ child: ChildProcess; port: number; dir: string } | null> {
  if (!existsSync(TINYPROXY)) return null;
  const dir = mkdtempSync(join(tmpdir(), 'tarnlex-tinyproxy-'));
  const port = await freePort();
  const stayRoot = process.getuid?.() === 0 ? 'User root\nGroup root\n' : '';
  writeFileSync(join(dir, 'tinyproxy.conf'), `Port ${port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Error\nLogFile "${join(dir, 'log')}"\n${stayRoot}`);
  const child = spawn(TINYPROXY, ['-d', '-c', join(dir, 'tinyproxy.conf')], { stdio: 'ignore' });
  await waitFor('tinyproxy to listen', () => httpStatus(port, '/').then((s) => s > 0));
  return { child, port, dir };
}

const TINYPROXY = '/usr/bin/tinyproxy';

// The status of GET path on a loopback port, 0 when nothing answers.
function httpStatus(port: number, path: string): Promise<number> {
  return new Promise((resolve) => {
    const req = get({ host: '127.0.0.1', port, path, timeout: 60000 }, (res) => {
      res.resume();
      resolve(res.statusCode ?? 0);
    }).on('error', () => resolve(0));
    req.on('timeout', () => req.destroy(new Error(`GET ${path} on port ${port}: no answer in 60 s`)));
  });
}

test('proxies: the outbound proxy tested through tinyproxy shows the exit address; the chat proxy starts and stops', { skip: skip ?? false }, async (t) => {
  const proxy = await startTinyproxy();
  if (!proxy) return t.skip('tinyproxy is not installed (scripts/packages.txt)');
  const seen: IncomingHttpHeaders[] = [];
  const exitIp = createServer((req, res) => {
    seen.push(req.headers);
    res.end('203.0.113.7');
  });
  await new Promise<void>((r) => exitIp.listen(0, '127.0.0.1', () => r()));
  // The chat proxy listens at 15900 plus the instance number: a number that lands on a free port.
  const chatPort = await freePort();
  try {
    await withApp({ args: ['--instance', String(chatPort - 15900)] }, () => ({}), async (app) => {
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Service addresses');
      await app.typeRole('textbox', 'Proxy test: exit address service 1', `http://127.0.0.1:${(exitIp.address() as { port: number }).port}/ip`);
      await app.clickRole('button', 'Save Proxy test: exit address service 1');
      await app.clickRole('button', 'Network proxy');
      await app.typeRole('textbox', 'Proxy host', '127.0.0.1');
      await app.clickRole('button', 'Save Proxy host');
      assert.equal(await app.hasRole('note', 'Proxy from the environment'), false, 'no note without a proxy in the environment');
      await app.typeRole('textbox', 'Proxy port', String(proxy.port));
      await app.clickRole('button', 'Save Proxy port');
      const stored = () => app.script<Record<string, string>>("return window.tarnlex.invoke('get_all_settings', {})");
      await waitFor('the proxy settings stored', async () => {
        const s = await stored();
        return s['network.proxyHost'] === '127.0.0.1' && s['network.proxyPort'] === String(proxy.port) && !!s['network.proxyTestExitIpUrl1'];
      });
      await app.clickRole('button', 'Test the proxy');
      await app.byRole('status', 'Proxy test result');
      assert.equal(await app.script<string>("return document.querySelector('[aria-label=\"Proxy test result\"]').textContent"), 'Exit IP: 203.0.113.7');
      assert.match(String(seen[0]?.via ?? ''), /tinyproxy/, 'the probe went through the proxy');
      await app.screenshot(shot('settings-network-proxy'));
      // A stored setting cleared goes back to its default: the key leaves the store.
      await app.clickRole('button', 'Clear Proxy host');
      await waitFor('the proxy host gone from the settings', async () => !('network.proxyHost' in (await stored())));
      assert.equal(await app.fieldText('textbox', 'Proxy host'), '');
      assert.ok(!(await app.hasRole('button', 'Clear Proxy host')), 'nothing left to clear');

      await app.clickRole('button', 'Local proxies');
      const fieldOf = (card: string, name: string) => app.script<string>(`return document.querySelector('[aria-label="${card}"] dd[aria-label="${name}"]')?.textContent ?? ''`);
      const field = (name: string) => fieldOf('Anthropic-chat proxy', name);
      await waitFor('the chat proxy stopped at its port', async () => (await field('State')) === 'Stopped' && (await field('Port')) === String(chatPort));
      // The Codex proxy beside it, on its own base port with the same instance offset.
      await waitFor('the Codex proxy stopped at its port', async () => (await fieldOf('Codex proxy', 'State')) === 'Stopped' && (await fieldOf('Codex proxy', 'Port')) === String(chatPort - 200));
      await app.clickRole('button', 'Start the Anthropic-chat proxy');
      await waitFor('the chat proxy running', async () => (await field('State')) === 'Running');
      assert.equal(await httpStatus(chatPort, '/health'), 200);
      await app.screenshot(shot('settings-local-proxies'));
      await app.clickRole('button', 'Stop the Anthropic-chat proxy');
      await waitFor('the chat proxy stopped', async () => (await field('State')) === 'Stopped');
      assert.equal(await httpStatus(chatPort, '/health'), 0, 'nothing listens after the stop');
    });
  } finally {
    exitIp.close();
    proxy.child.kill();
    rmSync(proxy.dir, { recursive: true, force: true });
  }
});

function postJson(port: number, path: string, body: string, headers: Record<string, string>): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, method: 'POST', timeout: 60000, headers: { 'content-type': 'application/json', ...headers } }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body: text }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error(`POST ${path} on port ${port}: no answer in 60 s`)));
    req.end(body);
  });
}

test('proxies: Claude Code on the Codex login redirects settings.json to the Claude proxy, answers on the login, and puts settings.json back', { skip: skip ?? false }, async () => {
  const login = codexLogin('reuse@example.com', 'plus');
  const seen: IncomingHttpHeaders[] = [];
  const backend = createServer((req, res) => {
    seen.push(req.headers);
    req.resume();
    const events = [
      { type: 'response.created', response: {} },
      { type: 'response.output_item.added', output_index: 0, item: { type: 'message' } },
      { type: 'response.output_text.delta', output_index: 0, delta: 'Hello from Codex' },
      { type: 'response.completed', response: { output: [{ type: 'message', content: [{ text: 'Hello from Codex' }] }], usage: { input_tokens: 1, output_tokens: 3 } } },
    ];
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.end(events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join(''));
  });
  await new Promise<void>((r) => backend.listen(0, '127.0.0.1', () => r()));
  // The Claude proxy listens at 15800 plus the instance number: a number that lands on a free port.
  const port = await freePort();
  const original = JSON.stringify({ model: 'opus', env: { ANTHROPIC_API_KEY: 'sk-user-key', OTHER: '1' } }, null, 2);
  // A numbered instance keeps Claude Code's and Codex's folders of its own.
  const instance = port - 15800;
  const claudeDir = `.claude-instance-${instance}`;
  let home = '';
  try {
    await withApp({ args: ['--instance', String(instance)] }, (h) => {
      home = h;
      return { [`.codex-instance-${instance}/auth.json`]: login.text, [`${claudeDir}/settings.json`]: original };
    }, async (app) => {
      await app.script('return window.tarnlex.invoke("set_setting", { key: "claudeProxy.backendUrl", value: arguments[0] }).then(() => true)', `http://127.0.0.1:${(backend.address() as { port: number }).port}`);
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Local proxies');
      const card = 'Claude Code on the Codex login';
      const field = (name: string) => app.script<string>(`return document.querySelector('[aria-label="${card}"] dd[aria-label="${name}"]')?.textContent ?? ''`);
      await waitFor('the switch off, the proxy stopped at its port', async () => (await field('Switch')) === 'Off' && (await field('State')) === 'Stopped' && (await field('Port')) === String(port));
      // The card says where Claude Code goes while the application is not running.
      const cardText = await app.script<string>(`return document.querySelector('[aria-label="${card}"]')?.textContent ?? ''`);
      assert.ok(cardText.includes('While Tarnlex is not running, Claude Code uses its own login'), cardText);

      // As the application left it at its start (it adds keys of its own), before the switch.
      const before = readFileSync(join(home, claudeDir, 'settings.json'), 'utf8');
      assert.equal(JSON.parse(before).env.ANTHROPIC_API_KEY, 'sk-user-key');
      await app.clickRole('switch', 'Use the Codex login for Claude Code');
      await waitFor('the switch on with the Codex account', async () => (await field('Switch')) === 'On' && (await field('State')) === 'Running' && (await field('Codex e-mail')) === 'reuse@example.com');
      assert.equal(await field('Codex plan'), 'plus');
      assert.equal(await field('Port'), String(port));
      const redirected = JSON.parse(readFileSync(join(home, claudeDir, 'settings.json'), 'utf8'));
      assert.equal(redirected.env.ANTHROPIC_BASE_URL, `http://127.0.0.1:${port}`);
      assert.equal(redirected.env.ANTHROPIC_API_KEY, undefined);
      assert.equal(redirected.env.OTHER, '1');
      const key = String(redirected.env.ANTHROPIC_AUTH_TOKEN);

      // Claude Code's request with the key it was given is answered on the Codex login; one without it is refused.
      const asked = JSON.stringify({ model: 'claude-sonnet', stream: false, messages: [{ role: 'user', content: 'hi' }] });
      const answer = await postJson(port, '/v1/messages', asked, { authorization: `Bearer ${key}` });
      assert.equal(answer.status, 200, answer.body);
      assert.equal(JSON.parse(answer.body).content[0].text, 'Hello from Codex');
      assert.equal(seen[0]?.authorization, `Bearer ${login.access}`);
      assert.equal(seen[0]?.['chatgpt-account-id'], 'acc-w');
      assert.equal((await postJson(port, '/v1/messages', asked, { 'x-api-key': 'YZPBC_OLELRYM' })).status, 401);
      assert.equal(seen.length, 1, 'a refused request never reaches the back end');
      await app.screenshot(shot('settings-claude-on-codex'));

      // The Claude proxy's own card stops and starts it; the switch stays on meanwhile.
      const proxyField = (name: string) => app.script<string>(`return document.querySelector('[aria-label="Claude proxy"] dd[aria-label="${name}"]')?.textContent ?? ''`);
      await waitFor('the Claude proxy card running at the port', async () => (await proxyField('State')) === 'Running' && (await proxyField('Port')) === String(port));
      await app.clickRole('button', 'Stop the Claude proxy');
      await waitFor('the Claude proxy stopped, the switch still on', async () => (await proxyField('State')) === 'Stopped' && (await field('State')) === 'Stopped' && (await field('Switch')) === 'On');
      assert.equal(await httpStatus(port, '/health'), 0, 'nothing listens after the stop');
      await app.clickRole('button', 'Start the Claude proxy');
      await waitFor('the Claude proxy running again', async () => (await proxyField('State')) === 'Running' && (await field('State')) === 'Running');
      const again = await postJson(port, '/v1/messages', asked, { authorization: `Bearer ${key}` });
      assert.equal(again.status, 200, again.body);
      assert.equal(seen.length, 2, 'the restarted proxy reached the back end');
      await app.screenshot(shot('settings-claude-proxy'));

      await app.clickRole('switch', 'Use the Codex login for Claude Code');
      await waitFor('the switch off and the proxy stopped', async () => (await field('Switch')) === 'Off' && (await field('State')) === 'Stopped' && (await proxyField('State')) === 'Stopped');
      assert.deepEqual(JSON.parse(readFileSync(join(home, claudeDir, 'settings.json'), 'utf8')), JSON.parse(before));
      assert.ok(!existsSync(join(home, claudeDir, '.tarnlex-claude-reuse.json')), 'the state file is gone');
      assert.equal(await httpStatus(port, '/health'), 0, 'nothing listens after the switch is off');
    });
  } finally {
    backend.close();
  }
});
