// The Browser area in the real window: a loopback page opened from the address bar shows in a
// tab named by its title and address (its page in the browser window the area opens), a phone
// preset reaches the page, the address opens in a preview window of its own, and closing the tab empties the strip; the tab menu, opened by a right
// click on a tab in the browser window, pins, closes and reopens tabs, opens and closes a page's
// developer tools and closes the tabs to the right; a resized browser window fits its page again.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, freePort, sandboxedPublicAddress, sharedXvfb, skipReason, waitFor, withApp as runApp } from './harness';
import { McpStdio } from './mcp-stdio';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const invoke = <T>(app: App, cmd: string, args: unknown) => app.script<T>(`return window.tarnlex.invoke(${JSON.stringify(cmd)}, arguments[0])`, args);

// The browser's own windows by their page (the host window of the tabs, the tab menu): the
// first other than main whose page is at hash and passes test, switched to; null when none.
async function windowOn(app: App, main: string, hash: string, test = 'true'): Promise<string | null> {
  for (const h of await app.windowHandles()) {
    if (h === main) continue;
    await app.switchToWindow(h);
    if (await app.script<boolean>(`return location.hash === ${JSON.stringify(hash)} && (${test})`)) return h;
  }
  return null;
}

interface Tabs {
  tabs: { childLabel: string; url: string; title: string; pinned: boolean }[];
  active: string | null;
}

test('browser: a loopback page from the address bar, its tab titled, a phone preset remembered for the site, a preview window of the address, the tab closed and opened again', { skip: skip ?? false }, async () => {
  const server = createServer((_req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><html><head><meta name="viewport" content="width=device-width"><title>Loopback page</title></head><body><h1>Hello from loopback</h1></body></html>');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const url = `http://127.0.0.1:${(server.address() as { port: number }).port}/hello`;
  try {
    await runApp(xvfb(), {}, async (app) => {
      const main = await app.windowHandle();
      await app.clickRole('tab', 'Browser');
      await app.typeRole('textbox', 'Address', `${url}\uE007`, { role: 'toolbar', name: 'Browser toolbar' });

      const strip = { role: 'tablist', name: 'Browser tabs' };
      await waitFor('the tab named by its page', async () => app.byRole('tab', 'Loopback page', strip).then(() => true), 90000);
      const shown = await app.script<string>("return document.querySelector('.browser-tab.active .browser-tab-url')?.textContent ?? ''");
      assert.equal(shown, url);
      const list = await invoke<Tabs>(app, 'browser_list_tabs', {});
      assert.equal(list.tabs.length, 1);
      const label = list.tabs[0].childLabel;
      assert.equal(list.active, label);
      assert.ok((await invoke<string[]>(app, 'browser_list_windows', {})).includes('preview-ext-main'));

      // A phone preset from the device menu: the page lays out at the phone's width.
      await app.byRole('combobox', 'Device');
      await app.script(
        "const s = document.querySelector('select[aria-label=\"Device\"]'); s.value = 'iphone15pro'; s.dispatchEvent(new Event('change', {bubbles: true})); return true",
      );
      await waitFor('the phone preset', async () => (await invoke<{ device: { id: string } | null }>(app, 'browser_get_device', { label })).device?.id === 'iphone15pro');
      // The page lays out again at the phone's width once the emulation reaches it.
      const width = async () => (JSON.parse(await invoke<string>(app, 'browser_eval_result', { label, expression: 'innerWidth' })) as { value: number }).value;
      await waitFor('the page at the phone width', async () => (await width()) === 393).catch(async (e: Error) => assert.fail(`${e.message}: ${await width()}`));
      await waitFor('the device menu showing the preset', async () => (await app.script<string>("return document.querySelector('select[aria-label=\"Device\"]').value")) === 'iphone15pro');
      await app.screenshot(shot('browser'));
      // The choice is remembered for the page's site.
      const site = new URL(url).origin;
      // The page saves it after the device is set, as its own request.
      const prefs = async () => JSON.parse((await invoke<Record<string, string>>(app, 'get_all_settings', {}))['browser.deviceModePrefs'] ?? '{}') as Record<string, string>;
      await waitFor('the site\'s device saved', async () => (await prefs())[site] === 'iphone15pro');
      assert.deepEqual(await prefs(), { [site]: 'iphone15pro' });

      // The browser window: the same strip over the area the page is shown in.
      const host = await waitFor('the browser window', () => windowOn(app, main, '#/browser'));
      await app.switchToWindow(host);
      const stripTabs = () => app.script<string>("return Array.from(document.querySelectorAll('[role=tab]')).map((e) => e.getAttribute('aria-label') + ' [' + e.textContent + ']').join(', ')");
      await waitFor('the strip in the browser window', async () => app.hasRole('tab', 'Loopback page', strip)).catch(async (e: Error) =>
        assert.fail(`${e.message}: the strip shows ${await stripTabs()}`),
      );
      const area = await app.script<{ top: number; height: number }>(
        "const r = document.getElementById('browser-tab-surface').getBoundingClientRect(); return {top: r.top, height: r.height}",
      );
      assert.equal(area.top, 70);
      assert.ok(area.height > 0);
      await app.screenshot(shot('browser-window'));
      await app.switchToWindow(main);

      // The address in a preview window of its own: the page shows the address and a picture of it.
      await app.clickRole('button', 'Preview in a window of its own', { role: 'toolbar', name: 'Browser toolbar' });
      await waitFor('the preview window', async () => (await invoke<string[]>(app, 'browser_list_windows', {})).some((w) => w.startsWith('preview-') && w !== 'preview-ext-main'));
      const preview = await waitFor('the preview page', () => windowOn(app, main, `#/preview?url=${encodeURIComponent(url)}`));
      await app.switchToWindow(preview);
      // The new window's page draws its address once its script has loaded.
      await waitFor('the preview address', () => app.script<boolean>("return !!document.querySelector('.browser-preview-url')"));
      assert.equal(await app.script<string>("return document.querySelector('.browser-preview-url')?.textContent ?? ''"), url);
      await waitFor('the picture of the page', () => app.script<boolean>("const i = document.querySelector('img.browser-preview-picture'); return !!i && i.complete && i.naturalWidth > 0 && i.getBoundingClientRect().height > 0"), 60000).catch(async (e: Error) =>
        assert.fail(`${e.message}: the page shows "${await app.script<string>("return document.body.innerText + ' ' + (document.querySelector('img')?.src ?? '').slice(0, 80)")}"`),
      );
      await app.screenshot(shot('browser-preview-window'));
      await app.switchToWindow(main);

      // The self-check asks the open tab to answer and lists it on the health page.
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Health', { role: 'navigation', name: 'Settings groups' });
      await app.clickRole('button', 'Run self-check');
      const panels = () => app.script<string>("return document.querySelector('ul[aria-label=\"Browser panels\"]')?.textContent ?? ''");
      await waitFor('the tab listed as answering', async () => (await panels()) === `${label}: answers`).catch(async (e: Error) =>
        assert.fail(`${e.message}: the list shows "${await panels()}"`),
      );
      await app.script("document.querySelector('ul[aria-label=\"Browser panels\"]').scrollIntoView()");
      await app.screenshot(shot('health-browser-panels'));
      await app.clickRole('tab', 'Browser');

      await app.clickRole('button', 'Close Loopback page', strip);
      await waitFor('the strip emptied', async () => (await app.script<number>("return document.querySelectorAll('.browser-tab').length")) === 0);
      assert.equal((await invoke<Tabs>(app, 'browser_list_tabs', {})).tabs.length, 0);

      // The same site opened again starts as the phone picked for it before.
      await app.typeRole('textbox', 'Address', `${url}\uE007`, { role: 'toolbar', name: 'Browser toolbar' });
      await waitFor('the tab named by its page again', async () => app.byRole('tab', 'Loopback page', strip).then(() => true), 90000);
      const again = (await invoke<Tabs>(app, 'browser_list_tabs', {})).tabs[0].childLabel;
      await waitFor('the remembered phone', async () => (await invoke<{ device: { id: string } | null }>(app, 'browser_get_device', { label: again })).device?.id === 'iphone15pro');
      await waitFor('the device menu showing the remembered phone', async () => (await app.script<string>("return document.querySelector('select[aria-label=\"Device\"]').value")) === 'iphone15pro');
      await app.clickRole('button', 'Close Loopback page', strip);
      await waitFor('the strip emptied again', async () => (await app.script<number>("return document.querySelectorAll('.browser-tab').length")) === 0);
    });
  } finally {
    server.close();
  }
});

test('browser: an agent opens a tab through the MCP bridge while another view is shown, and its click marks the tab', { skip: skip ?? false }, async () => {
  const server = createServer((_req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><html><head><title>Agent page</title></head><body><button id="go" onclick="window.clicked=(window.clicked||0)+1">Go</button></body></html>');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const url = `http://127.0.0.1:${(server.address() as { port: number }).port}/agent`;
  try {
    await runApp(xvfb(), {}, async (app) => {
      const endpointFile = join(app.dir, 'data', 'com.vornesk.tauri', 'mcp-rpc.json');
      await waitFor('the MCP endpoint file', async () => existsSync(endpointFile), 60000);
      const agent = await McpStdio.start(endpointFile, 'agent-session-1');
      try {
        // The Browser area has never been shown: the page answers from its start.
        assert.equal(await app.hasRole('tablist', 'Browser tabs'), false);
        const opened = await agent.call('browser_open', { url });
        assert.equal(opened.isError, false, opened.text);
        const label = (JSON.parse(opened.text) as { label: string }).label;
        assert.match(label, /^embed-ext-\d+$/);
        // The answer waits a bounded while for the tab to be listed; a loaded machine can take longer.
        const listed = async () =>
          (await invoke<{ tabs: { childLabel: string; url: string; ownerSessionId: string | null }[] }>(app, 'browser_list_tabs', {})).tabs.map((t) => [
            t.childLabel,
            t.url,
            t.ownerSessionId,
          ]);
        await waitFor('the agent tab listed', async () => (await listed()).length > 0);
        assert.deepEqual(await listed(), [[label, url, 'agent-session-1']]);
        const windows = await agent.call('browser_list_windows', {});
        assert.deepEqual((JSON.parse(windows.text) as { windows: string[] }).windows, [label]);

        await app.clickRole('tab', 'Browser');
        const strip = { role: 'tablist', name: 'Browser tabs' };
        await waitFor('the agent tab in the strip', async () => app.byRole('tab', 'Agent page', strip).then(() => true), 90000).catch(async (e: Error) => {
          // What the strip and the core held instead.
          const shown = await app.script<string>("return document.querySelector('[aria-label=\"Browser tabs\"]')?.outerHTML ?? 'no strip'");
          throw new Error(`${e.message}\nstrip: ${shown}\nlisted: ${JSON.stringify(await invoke(app, 'browser_list_tabs', {}))}`);
        });

        // Every mark the strip shows from here on, with the tab it is on.
        await app.script(`window.agentMarksSeen = [];
          const note = () => document.querySelectorAll('.browser-tab-agent').forEach((m) => {
            const seen = m.closest('[role="tab"]').getAttribute('aria-label') + ' / ' + m.getAttribute('aria-label');
            if (!window.agentMarksSeen.includes(seen)) window.agentMarksSeen.push(seen);
          });
          note();
          new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
          return true`);
        const clicked = await agent.call('browser_click', { label, selector: '#go' });
        assert.equal(clicked.isError, false, clicked.text);
        const result = await agent.call('browser_eval_result', { label, expression: 'window.clicked' });
        assert.equal((JSON.parse(result.text) as { result: { value: unknown } }).result.value, 1);
        await waitFor('the click mark on the agent tab', async () =>
          (await app.script<string[]>('return window.agentMarksSeen')).includes('Agent page / Agent at work: browser_click'),
        );
        await app.screenshot(shot('browser-agent'));
        // Once the agent is quiet the mark goes.
        await waitFor('the mark gone', async () => (await app.script<number>("return document.querySelectorAll('.browser-tab-agent').length")) === 0, 60000);

        const closed = await agent.call('browser_close', { label });
        assert.equal(closed.isError, false, closed.text);
        await waitFor('the strip emptied', async () => (await app.script<number>("return document.querySelectorAll('.browser-tab').length")) === 0);
      } finally {
        await agent.close();
      }
    });
  } finally {
    server.close();
  }
});

test('browser: the tab menu from a right click on the strip pins a tab, closes, reopens, inspects and closes those to its right; a smaller window fits its page', { skip: skip ?? false }, async () => {
  const server = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    const name = req.url === '/two' ? 'Page two' : 'Page one';
    res.end(`<!doctype html><html><head><title>${name}</title></head><body><h1 id="heading-${req.url === '/two' ? 'two' : 'one'}">${name}</h1></body></html>`);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  try {
    await runApp(xvfb(), {}, async (app) => {
      const main = await app.windowHandle();
      await app.clickRole('tab', 'Browser');
      await app.typeRole('textbox', 'Address', `${base}/one\uE007`, { role: 'toolbar', name: 'Browser toolbar' });
      const strip = { role: 'tablist', name: 'Browser tabs' };
      await waitFor('the first tab', async () => app.byRole('tab', 'Page one', strip).then(() => true), 90000);
      await invoke<string>(app, 'browser_add_tab', { url: `${base}/two` });
      await waitFor('the second tab', async () => app.byRole('tab', 'Page two', strip).then(() => true), 90000);
      const order = async () => (await invoke<Tabs>(app, 'browser_list_tabs', {})).tabs.map((t) => [t.url, t.pinned]);

      const host = await waitFor('the browser window', () => windowOn(app, main, '#/browser'));
      await app.switchToWindow(host);
      // Asked of the main window: it is never between pages.
      const labelOf = (url: string) =>
        waitFor(`the label of ${url}`, async () => {
          await app.switchToWindow(main);
          return (await invoke<Tabs>(app, 'browser_list_tabs', {})).tabs.find((t) => t.url === url)?.childLabel;
        });
      // The menu window is made on the first right click and kept, hidden, for the next ones:
      // it is the one whose menu is for the tab clicked.
      const menuOn = async (tab: string, url: string): Promise<void> => {
        const label = await labelOf(url);
        await app.switchToWindow(host);
        await app.contextClickRole('tab', tab, strip);
        await waitFor(`the tab menu for ${tab}`, () => windowOn(app, main, '#/extmenu', `document.querySelector('[role=menu]')?.dataset.tab === ${JSON.stringify(label)}`));
        // Shown at the size of its menu, so the window covers nothing else.
        let seen = '';
        await waitFor('the menu shown at its size', async () => {
          seen = await app.script<string>(
            "const r = document.querySelector('[role=menu]').getBoundingClientRect(); return [document.visibilityState, innerWidth, innerHeight, Math.ceil(r.width), Math.ceil(r.height)].join(' ')",
          );
          const [state, w, h, mw, mh] = seen.split(' ');
          return state === 'visible' && w === mw && h === mh;
        }).catch((e: Error) => assert.fail(`${e.message}: ${seen}`));
      };
      const pick = async (item: string) => {
        await app.clickRole('menuitem', item, { role: 'menu', name: 'Tab menu' });
        await app.switchToWindow(host);
      };

      // Pinning the second tab moves it to the front.
      await menuOn('Page two', `${base}/two`);
      await pick('Pin tab');
      await waitFor('the pinned tab first', async () => JSON.stringify(await order()) === JSON.stringify([[`${base}/two`, true], [`${base}/one`, false]]));

      // Closing the first page from its menu, then reopening it from the other tab's menu.
      await menuOn('Page one', `${base}/one`);
      assert.equal(await app.hasRole('menuitem', 'Reopen closed tab'), false);
      await pick('Close tab');
      await waitFor('the first page closed', async () => JSON.stringify(await order()) === JSON.stringify([[`${base}/two`, true]]));
      await menuOn('Page two', `${base}/two`);
      assert.equal(await app.hasRole('menuitem', 'Pin tab'), false);
      await pick('Reopen closed tab');
      await waitFor('the first page reopened', async () => JSON.stringify(await order()) === JSON.stringify([[`${base}/two`, true], [`${base}/one`, false]]), 60000);
      await waitFor('its tab in the strip', async () => app.byRole('tab', 'Page one', strip).then(() => true), 90000);

      // Developer tools from the page's menu: Chromium's own front-end in a tab beside the page,
      // its Elements panel listing the page's heading; the same entry closes them again.
      await menuOn('Page one', `${base}/one`);
      await pick('Developer tools');
      await app.switchToWindow(main);
      const devtools = await waitFor('the developer tools tab', async () => {
        const list = await invoke<Tabs>(app, 'browser_list_tabs', {});
        const at = list.tabs.findIndex((t) => t.childLabel.startsWith('embed-devtools-'));
        return at >= 0 && list.active === list.tabs[at].childLabel && list.tabs[at - 1]?.url === `${base}/one` ? list.tabs[at] : null;
      }, 60000);
      assert.equal(devtools.url, 'devtools://devtools/bundled/devtools_app.html');
      const frontEndText = `(() => { const texts = [document.documentElement.textContent]; const walk = (root) => { for (const el of root.querySelectorAll('*')) if (el.shadowRoot) { texts.push(el.shadowRoot.textContent); walk(el.shadowRoot); } }; walk(document); return texts.join(' '); })()`;
      const listed = async () => (JSON.parse(await invoke<string>(app, 'browser_eval_result', { label: devtools.childLabel, expression: frontEndText })) as { value: string }).value;
      await waitFor('the page\'s heading in the Elements panel', async () => (await listed()).includes('heading-one'), 60000);
      copyFileSync(await invoke<string>(app, 'browser_screenshot', { label: devtools.childLabel }), shot('browser-devtools'));
      await app.switchToWindow(host);
      await waitFor('the developer tools tab in the strip', async () => app.script<boolean>("return Array.from(document.querySelectorAll('[role=tab]')).some((e) => e.textContent.includes('DevTools'))"));
      await app.screenshot(shot('browser-devtools-tab'));
      await menuOn('Page one', `${base}/one`);
      await pick('Developer tools');
      await waitFor('the developer tools closed', async () => JSON.stringify(await order()) === JSON.stringify([[`${base}/two`, true], [`${base}/one`, false]]));

      // Closing the tabs right of the pinned one leaves it alone.
      await menuOn('Page two', `${base}/two`);
      await pick('Close tabs to the right');
      await waitFor('only the pinned tab left', async () => JSON.stringify(await order()) === JSON.stringify([[`${base}/two`, true]]));

      // A smaller browser window: the page shown is fitted to its width again.
      await app.switchToWindow(host);
      const before = await app.script<number>('return innerWidth');
      await app.setWindowSize(before - 300, 700);
      const width = await waitFor('the smaller browser window', async () => {
        const w = await app.script<number>('return innerWidth');
        return w < before ? w : null;
      });
      const label = await labelOf(`${base}/two`);
      const pageWidth = async () => (JSON.parse(await invoke<string>(app, 'browser_eval_result', { label, expression: 'innerWidth' })) as { value: number }).value;
      await waitFor('the page at the window\'s width', async () => (await pageWidth()) === width).catch(async (e: Error) => assert.fail(`${e.message}: the page is ${await pageWidth()} wide, the window ${width}`));
      await app.switchToWindow(main);
    });
  } finally {
    server.close();
  }
});

// A site on an address the core takes for a public one, down, and a proxy that takes the
// connection but answers nothing: the page tried both ways and says so, naming the address.
const publicAddress = sandboxedPublicAddress();
test('browser: a page that answers neither directly nor through the proxy is told, with its address', { skip: skip ?? ('skip' in publicAddress ? publicAddress.skip : false) }, async () => {
  const address = 'address' in publicAddress ? publicAddress.address : '';
  const proxy = createTcpServer((socket) => socket.destroy());
  await new Promise<void>((r) => proxy.listen(0, '127.0.0.1', () => r()));
  const url = `http://${address}:${await freePort()}/docs`;
  try {
    await runApp(xvfb(), {}, async (app) => {
      for (const [key, value] of [['network.proxyHost', '127.0.0.1'], ['network.proxyPort', String((proxy.address() as { port: number }).port)]])
        await invoke(app, 'set_setting', { key, value });
      await app.clickRole('tab', 'Browser');
      const told = app.waitMessage('the page unreachable both ways', (m) => m.startsWith(`Cannot reach ${url}`), 90000);
      await app.typeRole('textbox', 'Address', `${url}\uE007`, { role: 'toolbar', name: 'Browser toolbar' });
      assert.equal(await told, `Cannot reach ${url}, directly or through the proxy`);
      await app.screenshot(shot('browser-unreachable'));
    });
  } finally {
    proxy.close();
  }
});
