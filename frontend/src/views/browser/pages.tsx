// The browser's own windows: the host window of the tabs (the bar, and under it the area the
// tab's page is shown in), the tab menu window, and a local preview window.
import { useSignal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

import { errorText, report } from '../../app/toasts';
import { Toasts } from '../../kit/Toasts';
import { t } from '../../i18n';
import { invoke, listen, type Reply } from '../../ipc/invoke';
import { BrowserBar } from './BrowserBar';
import { closeTab, loadTabs, openAddress, pinTab, reopenClosedTab, tabs, toggleDevtools, wireBrowserEvents } from './store';

// The native surface of the active tab is laid over this element: it fills the window under
// the 70-pixel bar.
export const SURFACE_ID = 'browser-tab-surface';

export function BrowserHostPage() {
  useEffect(() => {
    wireBrowserEvents();
    // The menu's window made ahead, so the first right click finds its page loaded.
    invoke('browser_tab_menu_prewarm').catch(report);
    loadTabs()
      .catch(report)
      .finally(() => (document.body.dataset.ready = 'true'));
  }, []);
  // The core places the tab shown at the window's size when it opens or switches; a window the
  // person resizes gets its tab fitted again, once per frame however many sizes go by.
  useEffect(() => {
    let frame = 0;
    const refit = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => void invoke('browser_reposition_active').catch(report));
    };
    addEventListener('resize', refit);
    return () => {
      removeEventListener('resize', refit);
      cancelAnimationFrame(frame);
    };
  }, []);
  const empty = !tabs.value.tabs.length;
  return (
    <div class="browser-host">
      <BrowserBar />
      <div id={SURFACE_ID} data-surface="tab" class="browser-surface" aria-label={t('browser.page')}>
        {empty && <p class="hint">{t('browser.noTabs')}</p>}
      </div>
      <Toasts />
    </div>
  );
}

type TabMenuPayload = Reply<'TabMenuPayload'>;

async function closeMany(from: string, which: 'others' | 'right'): Promise<void> {
  const list = (await invoke('browser_list_tabs')).tabs;
  const at = list.findIndex((t) => t.childLabel === from);
  const doomed = list.filter((t, i) => t.childLabel !== from && !t.pinned && (which === 'others' || i > at));
  for (const t of doomed) await closeTab(t.childLabel);
}

export function TabMenuPage() {
  const payload = useSignal<TabMenuPayload | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    document.documentElement.classList.add('transparent-page');
    const off = listen<TabMenuPayload>('browser://tab-menu-data', (p) => (payload.value = p));
    // Loaded after the event: the pending record says which tab it is for.
    invoke('browser_tab_menu_payload')
      .then((p) => {
        if (p && !payload.value) payload.value = p;
      })
      .catch(report);
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void invoke('browser_tab_menu_close', { focusHost: true });
    };
    document.addEventListener('keydown', key);
    return () => {
      off();
      document.removeEventListener('keydown', key);
    };
  }, []);
  const p = payload.value;
  // Laid out first, then shown at the pointer with its own size. Right after the render, not
  // after a paint: the window is hidden until then, and a hidden page's frames are held back.
  useLayoutEffect(() => {
    const el = box.current;
    if (!p || !el) return;
    let shown = '';
    const show = () => {
      const r = el.getBoundingClientRect();
      const size = { width: Math.ceil(r.width), height: Math.ceil(r.height) };
      if (shown === `${size.width}x${size.height}`) return;
      shown = `${size.width}x${size.height}`;
      invoke('browser_tab_menu_show', { x: p.x, y: p.y, ...size }).catch(report);
    };
    show();
    // Its texts can still change while it shows (the language setting arrives): the window follows.
    const watch = new ResizeObserver(show);
    watch.observe(el);
    const off = listen('browser://tab-menu-closed', () => watch.disconnect());
    return () => {
      watch.disconnect();
      off();
    };
  }, [p]);
  if (!p) return null;
  const run = (action: () => Promise<unknown>) => () =>
    action()
      .catch(report)
      .finally(() => void invoke('browser_tab_menu_close', { focusHost: true }));
  const entries: [string, boolean, () => Promise<unknown>][] = [
    [t('browser.menu.close'), true, () => closeTab(p.childLabel)],
    [t('browser.menu.closeOthers'), p.canCloseOthers, () => closeMany(p.childLabel, 'others')],
    [t('browser.menu.closeRight'), p.canCloseRight, () => closeMany(p.childLabel, 'right')],
    [p.pinned ? t('browser.menu.unpin') : t('browser.menu.pin'), true, () => pinTab(p.childLabel, !p.pinned)],
    [t('browser.menu.reopenClosed'), p.canReopenClosed, () => reopenClosedTab()],
    [t('browser.menu.devtools'), !p.blank && !p.dormant, () => toggleDevtools(p.childLabel)],
  ];
  return (
    <div ref={box} class="browser-menu" role="menu" aria-label={t('browser.menu.title')} data-tab={p.childLabel}>
      {entries
        .filter(([, shown]) => shown)
        .map(([name, , action]) => (
          <button key={name} role="menuitem" onClick={run(action)}>
            {name}
          </button>
        ))}
    </div>
  );
}

// A preview window: the address, a picture of its page, and where to open it.
export function PreviewPage() {
  const url = new URLSearchParams(location.hash.split('?')[1] ?? '').get('url') ?? '';
  const picture = useSignal<string | null>(null);
  const failed = useSignal<string | null>(null);
  useEffect(() => {
    invoke('capture_url_screenshot', { url })
      .then((p) => (picture.value = p))
      .catch((e) => (failed.value = errorText(e)));
  }, [url]);
  return (
    <div class="browser-preview">
      <header class="row">
        <span class="mono browser-preview-url" aria-label={t('browser.address')}>{url}</span>
        <button onClick={() => openAddress(url).catch(report)}>{t('browser.openInTab')}</button>
        <button onClick={() => invoke('browser_preview_download', { url }).catch(report)}>{t('browser.downloadFile')}</button>
      </header>
      {picture.value ? (
        <img src={picture.value} alt={url} class="browser-preview-picture" />
      ) : (
        <p class="hint">{failed.value ?? t('browser.loadingPreview')}</p>
      )}
      <Toasts />
    </div>
  );
}
