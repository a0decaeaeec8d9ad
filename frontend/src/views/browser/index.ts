// The Browser area: tabs of the embedded browser, their pages shown in the browser window.
import { registerActions, registerView } from '../../app/registry';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { lazyComponent } from '../../kit/lazy';
import { ensureHostWindow, loadTabs, newTab, tabs, toggleDevtools, wireBrowserEvents } from './store';

wireBrowserEvents();
registerView({ id: 'browser', title: 'view.browser', icon: '◎', order: 42, main: lazyComponent(() => import('./BrowserView').then((m) => m.BrowserMain)), onShow: () => void loadTabs().catch(report) });
registerActions(
  { id: 'browser.newTab', title: 'browser.newTab', run: () => newTab().catch(report) },
  { id: 'browser.showWindow', title: 'browser.showWindow', run: () => ensureHostWindow().catch(report) },
  {
    id: 'browser.devtools',
    title: 'browser.menu.devtools',
    run: () => {
      const active = tabs.value.active;
      if (active) toggleDevtools(active).catch(report);
      else toast(t('browser.noTabs'));
    },
  },
);
