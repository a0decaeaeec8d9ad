import assert from 'node:assert/strict';
import { after, mock, test } from 'node:test';

import { dismiss, toasts } from '../../src/app/toasts';
import { createBridge, type Fetcher } from '../../src/ipc/bridge';
import { events, useBridge } from '../../src/ipc/invoke';
import {
  AGENT_MARK_MS,
  agentMarks,
  closeTab,
  closedTabs,
  ensureHostWindow,
  followAgentTabs,
  HOST_LABEL,
  loadTabs,
  openTabMenu,
  reopenClosedTab,
  tabs,
  hostPlace,
  wireBrowserEvents,
  type BrowserTab,
  type OpenDetached,
} from '../../src/views/browser/store';

// A message a test raised goes by itself only after its while (an error's is 20 s), which would keep
// the process alive that long after the last test.
after(() => {
  for (const t of toasts.value) dismiss(t.id);
});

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
// What the page asks of the main window before placing another beside it.
const PLACE = ['plugin:window|current_monitor', 'plugin:window|outer_position', 'plugin:window|inner_size'];
const tab = (childLabel: string, title: string): BrowserTab => ({
  childLabel,
  title,
  url: 'http://127.0.0.1:1/',
  ownerSessionId: null,
  blank: false,
  dormant: false,
  pinned: false,
  tunnelHost: null,
});
const settle = () => new Promise((r) => setImmediate(r));

test('an agent open request opens the tab under its label, behind the main window, opening the browser window first when needed', async () => {
  followAgentTabs();
  followAgentTabs();
  const cases: { what: string; open: string[]; payload: OpenDetached; names: string[] }[] = [
    {
      what: 'no browser window yet, a session owner and the proxy asked for',
      open: ['main'],
      payload: { url: 'https://example.com/', childLabel: 'embed-ext-17', ownerSessionId: 'S1', forceProxy: true },
      names: ['browser_list_windows', 'desktop_session_info', ...PLACE, CREATE, 'browser_add_tab'],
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
});

test('the browser window opens beside the main window where the screen has room, else fitted to the screen in front of it', async () => {
  const monitor = (width: number, height: number, scaleFactor = 1) => ({ workArea: { position: { x: 0, y: 0 }, size: { width, height } }, scaleFactor });
  const options = { label: HOST_LABEL, url: 'index.html#/browser', title: 'Tarnlex Browser', focus: false };
  const cases: { what: string; session: unknown; monitor: unknown; main: [number, number, number, number]; rect: Record<string, unknown>; place: string }[] = [
    { what: 'room on the right', session: { placesWindows: true }, monitor: monitor(1920, 1080), main: [0, 0, 1000, 800], rect: { x: 1000, y: 0, width: 920, height: 860 }, place: 'beside' },
    { what: 'room on the left, in physical pixels at scale 2', session: { placesWindows: true }, monitor: monitor(3840, 2160, 2), main: [2000, 0, 1840, 2160], rect: { x: 0, y: 0, width: 1000, height: 860 }, place: 'beside' },
    { what: 'a window the size of the screen', session: { placesWindows: true }, monitor: monitor(1400, 900), main: [0, 10, 1400, 880], rect: { width: 1280, height: 860, center: true }, place: 'front' },
    { what: 'a small screen: fitted to it', session: { placesWindows: true }, monitor: monitor(1024, 700), main: [0, 0, 1024, 700], rect: { width: 1024, height: 700, center: true }, place: 'front' },
    { what: 'a desktop that places windows itself', session: { placesWindows: false }, monitor: monitor(1304, 804), main: [0, 0, 600, 600], rect: { width: 1280, height: 804, center: true }, place: 'desktop' },
    { what: 'nothing known of the screen', session: null, monitor: null, main: [0, 0, 0, 0], rect: { width: 1280, height: 860, center: true }, place: 'front' },
  ];
  for (const c of cases) {
    const [x, y, width, height] = c.main;
    const core = fakeCore({
      browser_list_windows: [],
      desktop_session_info: c.session,
      'plugin:window|current_monitor': c.monitor,
      'plugin:window|outer_position': { x, y },
      'plugin:window|inner_size': { width, height },
    });
    await ensureHostWindow();
    assert.deepEqual(core.calls.find((call) => call.name === CREATE)?.args, { options: { ...options, ...c.rect } }, c.what);
    assert.equal(hostPlace.value, c.place, c.what);
  }
});

test('two tabs asked for at once open one browser window; a later ask looks again', async () => {
  const core = fakeCore({ browser_list_windows: [] });
  const opening = ['browser_list_windows', 'desktop_session_info', ...PLACE, CREATE];
  await Promise.all([ensureHostWindow(), ensureHostWindow()]);
  assert.deepEqual(core.names(), opening);
  await ensureHostWindow();
  assert.deepEqual(core.names(), [...opening, ...opening]);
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

test('closed tabs are remembered by address, newest reopened first, and the tab menu offers reopening while any is left', async () => {
  const kept = new Map<string, string>();
  Object.assign(globalThis, { localStorage: { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => kept.set(k, v) } });
  const tab = (childLabel: string, url: string, blank = false): BrowserTab =>
    ({ childLabel, url, title: '', blank, dormant: false, pinned: false, ownerSessionId: null }) as unknown as BrowserTab;
  tabs.value = { tabs: [tab('embed-ext-1', 'https://a.example/'), tab('embed-ext-2', '', true)], active: 'embed-ext-1' };
  // The tab menu's window knows no tabs: the registry's list names the one it closes.
  const core = fakeCore({
    browser_list_windows: ['main', HOST_LABEL],
    browser_list_tabs: { tabs: [tab('embed-ext-3', 'https://c.example/x')], active: 'embed-ext-3' },
  });
  await closeTab('embed-ext-1');
  await closeTab('embed-ext-2');
  await closeTab('embed-ext-3');
  assert.deepEqual(closedTabs(), ['https://a.example/', 'https://c.example/x']);

  await openTabMenu(tabs.value.tabs[0], 10, 20);
  const menu = core.calls.find((c) => c.name === 'browser_tab_menu')!.args.payload as { canReopenClosed: boolean };
  assert.equal(menu.canReopenClosed, true);

  assert.equal(await reopenClosedTab(), true);
  assert.equal(await reopenClosedTab(), true);
  assert.equal(await reopenClosedTab(), false);
  const opened = core.calls.filter((c) => c.name === 'browser_add_tab').map((c) => c.args.url);
  assert.deepEqual(opened, ['https://c.example/x', 'https://a.example/']);
  await openTabMenu(tabs.value.tabs[0], 10, 20);
  const later = core.calls.filter((c) => c.name === 'browser_tab_menu').at(-1)!.args.payload as { canReopenClosed: boolean };
  assert.equal(later.canReopenClosed, false);
});

test('a tab list asked for gives way to a change that arrived while it was on its way, and stands when none did', async () => {
  wireBrowserEvents();
  const untitled = { tabs: [tab('embed-ext-1', '')], active: 'embed-ext-1' };
  const titled = { tabs: [tab('embed-ext-1', 'Loopback page')], active: 'embed-ext-1' };
  // The list leaves the core before the title is known and arrives after the titled event.
  const json = (v: unknown) => new Response(JSON.stringify(v), { status: 200, headers: { 'Content-Type': 'application/json' } });
  const others: Record<string, unknown> = { browser_device_presets: [], browser_get_device: { device: null } };
  let answer: (r: Response) => void = () => undefined;
  const slow: Fetcher = async (url) => {
    const name = decodeURIComponent(url.replace('ipc://localhost/', ''));
    if (name === 'browser_list_tabs') return new Promise<Response>((r) => (answer = r));
    return json(others[name] ?? null);
  };
  useBridge(createBridge(slow));
  const loading = loadTabs();
  await settle();
  events.receive('browser://tabs-changed', titled, () => assert.fail());
  answer(json(untitled));
  await loading;
  assert.equal(tabs.value.tabs[0].title, 'Loopback page');

  // Nothing changed meanwhile: the list is taken.
  fakeCore({ browser_list_tabs: untitled, ...others });
  await loadTabs();
  assert.equal(tabs.value.tabs[0].title, '');
});
