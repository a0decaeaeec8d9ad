import { effect } from '@preact/signals';

import { registerView } from '../../app/registry';
import { report } from '../../app/toasts';
import { trayToolsInstalled } from '../../app/tray';
import { loadSettings } from '../settings/store';
import { lazyComponent } from '../../kit/lazy';
import { toolRows } from './store';

registerView({ id: 'tools', title: 'view.tools', icon: '⚒', order: 60, main: lazyComponent(() => import('./ToolsView').then((m) => m.ToolsMain)), onShow: () => void loadSettings().catch(report) });

// The tray's tool list checks the installed ones.
effect(() => {
  const rows = toolRows.value;
  if (rows.length) trayToolsInstalled(Object.fromEntries(rows.map((r) => [r.id, r.installed])));
});
