// The page: the bridge and events, every view registered, the application drawn, then the
// start-up loads. `data-ready` on <body> says the page has done its start (tests wait on it).
// Errors are caught from the first module on.
import { showPageErrors } from './app/page-errors';
import '@xterm/xterm/css/xterm.css';
import './main.css';
import './views';
import './app/theme';

import { render } from 'preact';

import { App } from './app/App';
import { loadHomeDir } from './kit/folder';
import { holdTypedFields } from './kit/typed-field';
import { confirm } from './app/dialogs';
import { paletteOpen } from './app/Palette';
import { activeView, showView } from './app/registry';
import { appVersion, instanceId } from './app/StatusBar';
import { wireTray } from './app/tray';
import { report, toast } from './app/toasts';
import { loadWorkspaces } from './app/workspace';
import { applyStoredLanguage, lang, t } from './i18n';
import { currentBridge, events, invoke, invokeShell, listen } from './ipc/invoke';
import type { Args } from './ipc/bridge';
import { BrowserHostPage, PreviewPage, TabMenuPage } from './views/browser/pages';
import { askClaudeChanges } from './views/agents/first-start';
import { followAgentTabs } from './views/browser/store';
import { loadSnippets } from './views/snippets/store';
import { settleClaudeReplyLanguage, syncTrayLanguage } from './views/settings/language';
import { loadSettings, settings } from './views/settings/store';
import { openSpawnDialog } from './views/terminals/SpawnDialog';
import { isWorkbenchShortcut } from './views/terminals/workbench-keys';
import { terminals } from './views/terminals/terminals';
import { detectionStarted, loadTools, versionsUpdated } from './views/tools/store';
import { effect } from '@preact/signals';

declare global {
  interface Window {
    __TARNLEX_EVENT__?: (event: string, payload: unknown) => void;
    tarnlex?: {
      invoke: (name: string, args?: Args | Uint8Array) => Promise<unknown>;
      listen: (event: string, fn: (e: { event: string; payload: unknown }) => void) => () => void;
    };
  }
}

showPageErrors((e) => (e.kind === 'error' ? toast(t('shell.pageError', { error: e.message }), 'error') : report(e.reason)));
window.__TARNLEX_EVENT__ = (event, payload) => events.receive(event, payload, (e) => report(e, t('shell.eventFailed', { event })));
// The page-level bridge other windows' scripts and the shell's own tests use.
window.tarnlex = {
  invoke: (name, args) => currentBridge().raw(name, args),
  listen: (event, fn) => listen(event, (payload) => fn({ event, payload })),
};

function wireKeyboard(): void {
  document.addEventListener('keydown', (e) => {
    if (!isWorkbenchShortcut(e)) return;
    e.preventDefault();
    if (e.code === 'KeyP') {
      paletteOpen.value = !paletteOpen.value;
      return;
    }
    if (e.code === 'KeyT') {
      showView('terminals');
      openSpawnDialog();
      return;
    }
    if (activeView.value !== 'terminals') return;
    const tab = terminals.tabs.activeTab();
    if (e.code === 'KeyW') {
      if (tab) terminals.close(tab.key).catch(report);
    } else if (e.code === 'PageDown' || (e.code === 'Tab' && !e.shiftKey)) terminals.tabs.cycle(1);
    else terminals.tabs.cycle(-1);
    terminals.activeView()?.focus();
  });
}

// The close button asks here when the setting says so, and says what quitting does to the
// running terminals: in process, or in the PTY host of our own watchdog (which stops it at a quit),
// they end; only a PTY host someone else runs keeps them for the next start. Remote ones lose
// their connection, and only those in tmux go on.
async function askQuit(): Promise<void> {
  const running = terminals.running();
  const remote = running.filter((tab) => tab.origin?.kind === 'remote').length;
  const local = running.length - remote;
  if (local) await terminals.probeBackend();
  const hosted = terminals.backend.value === 'pty-host';
  const kept = local > 0 && hosted && (await invoke('pty_terminals_outlive_quit').catch(() => false));
  const lines = [
    local ? t(kept ? 'shell.quitKept' : hosted ? 'shell.quitHostEnds' : 'shell.quitEnded', { n: local }) : null,
    remote ? t('shell.quitRemote', { n: remote }) : null,
  ].filter((line): line is string => line !== null);
  const ends = remote > 0 || (local > 0 && !kept);
  const body = lines.length ? lines.map((line) => <p key={line}>{line}</p>) : undefined;
  if (await confirm(t('shell.quitQuestion'), body, { okLabel: t('shell.quit'), danger: ends })) invokeShell('plugin:process|exit', { code: 0 }).catch(report);
}

function wireEvents(): void {
  followAgentTabs();
  listen<string[]>('tool-detection-started', (ids) => detectionStarted(ids ?? []));
  listen<Record<string, string | null>>('tool-versions-updated', (v) => versionsUpdated(v ?? {}).catch(report));
  listen('pty-host-reconnected', () => terminals.hostReconnected());
  listen('pty-host-lost', () => terminals.hostLost());
  listen<{ session_id: string }>('pty-host-gap', (p) => void terminals.hostGap(p.session_id));
  listen<{ dropped_bytes: number }>('pty-output-dropped', (p) => toast(t('terminal.dropped', { kib: Math.round(p.dropped_bytes / 1024) }), 'error'));
  let asking = false;
  listen('show-close-dialog', () => {
    if (asking) return;
    asking = true;
    void askQuit().finally(() => (asking = false));
  });
}

async function loadStatus(): Promise<void> {
  const [version, instance] = await Promise.all([invokeShell<string>('plugin:app|version'), invoke('get_instance_id')]);
  appVersion.value = version;
  instanceId.value = instance;
}

// The core tells a live page from a hung or crashed one by these; a lost one is not worth a word.
const HEARTBEAT_MS = 5000;
function startHeartbeat(): void {
  const beat = () => void invoke('frontend_heartbeat').catch(() => undefined);
  beat();
  setInterval(beat, HEARTBEAT_MS);
}

async function start(): Promise<void> {
  startHeartbeat();
  wireEvents();
  wireTray();
  wireKeyboard();
  holdTypedFields();
  const steps = [
    loadSettings().then(() => {
      applyStoredLanguage(settings.value);
      return Promise.all([syncTrayLanguage(), settleClaudeReplyLanguage()]);
    }),
    loadStatus(),
    loadWorkspaces(),
    loadTools().then(() => (document.body.dataset.toolsShownAt = String(Math.round(performance.now())))),
    loadSnippets(),
    loadHomeDir(),
    askClaudeChanges(),
    terminals
      .probeBackend()
      .then(() => terminals.restore())
      .then(() => (document.body.dataset.restored = 'true')),
  ];
  for (const r of await Promise.allSettled(steps)) if (r.status === 'rejected') report(r.reason);
  document.body.dataset.ready = 'true';
}

effect(() => {
  document.documentElement.lang = lang.value;
});
// The browser's own windows load this page too, at their own addresses.
const browserPage = { '#/browser': BrowserHostPage, '#/extmenu': TabMenuPage, '#/preview': PreviewPage }[location.hash.split('?')[0]];
if (browserPage) {
  const Page = browserPage;
  render(<Page />, document.getElementById('app')!);
} else {
  render(<App />, document.getElementById('app')!);
  void start();
}
