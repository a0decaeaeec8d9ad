import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import { toasts } from '../../src/app/toasts';
import { createBridge, type Fetcher } from '../../src/ipc/bridge';
import { events, useBridge } from '../../src/ipc/invoke';
import {
  AGENT_MARK_MS,
  agentMarks,
  ensureHostWindow,
  followAgentTabs,
  HOST_LABEL,
  wireBrowserEvents,
  type OpenDetached,
} from '../../src/views/browser/store';

interface Call {
  name: string;
  args: Record<string, unknown>;
}

// The core and the shell by command name: an answer, or a refusal with the core's text. Every
// call is recorded, and `called` settles when the named command has been called.
function fakeCore(answers: Record<string, unknown>, refusals: Record<string, string> = {}) {
  const calls: Call[] = [];
  const waiting = new Map<string, () => void>();
  const fetcher: Fetcher = async (url, init) => {
    const name = decodeURIComponent(url.replace('ipc://localhost/', ''));
    calls.push({ name, args: JSON.parse(String(init.body)) });
    waiting.get(name)?.();
    if (name in refusals) return new Response(JSON.stringify(refusals[name]), { status: 400 });
    return new Response(JSON.stringify(answers[name] ?? null), { status: 200, headers: { 'Content-Type': 'application/json' } });
  };
  useBridge(createBridge(fetcher));
  return {
    calls,
    names: () => calls.map((c) => c.name),
    called: (name: string) => new Promise<void>((resolve) => waiting.set(name, resolve)),
  };
}

const CREATE = 'plugin:webview|create_webview_window';
const settle = () => new Promise((r) => setImmediate(r));

test('an agent open request opens the tab under its label, behind the main window, opening the browser window first when needed', async () => {
  followAgentTabs();
  followAgentTabs();
  const cases: { what: string; open: string[]; payload: OpenDetached; names: string[] }[] = [
    {
      what: 'no browser window yet, a session owner and the proxy asked for',
      open: ['main'],
      payload: { url: 'https://example.com/', childLabel: 'embed-ext-17', ownerSessionId: 'S1', forceProxy: true },
      names: ['browser_list_windows', CREATE, 'browser_add_tab'],
    },
    {
      what: 'the window open, no owner and no proxy choice',
      open: ['main', HOST_LABEL],
      payload: { url: 'file:///tmp/r.html', childLabel: 'embed-ext-18', ownerSessionId: null, forceProxy: null },
      names: ['browser_list_windows', 'browser_add_tab'],
    },
  ];
  for (const c of cases) {
    const core = fakeCore({ browser_list_windows: c.open, browser_add_tab: c.payload.childLabel });
    const added = core.called('browser_add_tab');
    events.receive('browser://open-detached', c.payload, () => assert.fail());
    await added;
    assert.deepEqual(core.names(), c.names, c.what);
    assert.deepEqual(
      core.calls.at(-1)!.args,
      { url: c.payload.url, forceChildLabel: c.payload.childLabel, ownerSessionId: c.payload.ownerSessionId, forceProxy: c.payload.forceProxy, background: true },
      c.what,
    );
  }
  const created = fakeCore({ browser_list_windows: [] });
  await ensureHostWindow();
  assert.deepEqual(created.calls[1].args, {
    options: { label: HOST_LABEL, url: 'index.html#/browser', title: 'Tarnlex Browser', width: 1280, height: 860, focus: false },
  });
});

test('two tabs asked for at once open one browser window; a later ask looks again', async () => {
  const core = fakeCore({ browser_list_windows: [] });
  await Promise.all([ensureHostWindow(), ensureHostWindow()]);
  assert.deepEqual(core.names(), ['browser_list_windows', CREATE]);
  await ensureHostWindow();
  assert.deepEqual(core.names(), ['browser_list_windows', CREATE, 'browser_list_windows', CREATE]);
});

test('a refused agent tab reaches the user with the core text', async () => {
  followAgentTabs();
  const core = fakeCore({ browser_list_windows: [HOST_LABEL] }, { browser_add_tab: '会话浏览器宿主窗未就绪' });
  const before = toasts.value.length;
  const added = core.called('browser_add_tab');
  events.receive('browser://open-detached', { url: 'https://a.test/', childLabel: 'embed-ext-9', ownerSessionId: null, forceProxy: null }, () => assert.fail());
  await added;
  for (let i = 0; i < 10 && toasts.value.length === before; i++) await settle();
  const shown = toasts.value.at(-1);
  assert.equal(shown?.kind, 'error');
  assert.equal(shown?.text, '会话浏览器宿主窗未就绪');
});

test('a tab an agent acts on is marked with the tool until it has been quiet for the whole while', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    wireBrowserEvents();
    const act = (childLabel: string, tool: string, kind = 'act') => events.receive('browser://ai-activity', { kind, childLabel, tool }, () => assert.fail());
    act('embed-ext-1', 'browser_open', 'open');
    assert.deepEqual(agentMarks.value, { 'embed-ext-1': 'browser_open' });
    mock.timers.tick(AGENT_MARK_MS - 1);
    act('embed-ext-1', 'browser_click');
    act('embed-ext-2', 'browser_type');
    assert.deepEqual(agentMarks.value, { 'embed-ext-1': 'browser_click', 'embed-ext-2': 'browser_type' });
    // The second act started the quiet period again.
    mock.timers.tick(AGENT_MARK_MS - 1);
    assert.deepEqual(Object.keys(agentMarks.value), ['embed-ext-1', 'embed-ext-2']);
    mock.timers.tick(1);
    assert.deepEqual(agentMarks.value, {});
  } finally {
    mock.timers.reset();
  }
});
