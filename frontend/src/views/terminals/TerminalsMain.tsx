// The terminals' main area: a scrolling strip of tabs with distinct titles (drag to reorder),
// the new-terminal buttons, the terminals themselves, and the usage strip of an agent's session.
import { useEffect, useRef } from 'preact/hooks';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { SpawnDialog, openSpawnDialog } from './SpawnDialog';
import { tabClosed, tabStarted } from './live-usage';
import { distinctTitles, exitLabel } from './tabs';
import { terminals } from './terminals';
import { projectPath } from './project';
import { NoticeStrip } from './NoticeStrip';
import { QueueStrip } from './QueueStrip';
import { UsageStrip } from './UsageStrip';
import { SuggestionStrip } from '../voice/SuggestionStrip';
import { VoiceButton } from '../voice/VoiceButton';

terminals.watchers.add({ started: tabStarted, closed: tabClosed, input() {}, output() {}, exited() {} });

export function openShell(): void {
  terminals.openShell(projectPath.value || null).catch((e) => report(e));
}

// A button on a tab: its click stays off the tab (which would activate it).
function TabAction(p: { cls: string; label: string; title?: string; symbol: string; run: () => Promise<void> }) {
  return (
    <button
      class={p.cls}
      aria-label={p.label}
      title={p.title ?? p.label}
      onClick={(e) => {
        e.stopPropagation();
        p.run().catch((err) => report(err));
      }}
    >
      {p.symbol}
    </button>
  );
}

function TabStrip() {
  void terminals.version.value;
  const tabs = terminals.tabs.all();
  const active = terminals.tabs.activeTab();
  const titles = distinctTitles(tabs.map((x) => x.title));
  const strip = useRef<HTMLDivElement>(null);
  useEffect(() => {
    strip.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });
  return (
    <div ref={strip} class="tabs" role="tablist" aria-label={t('terminal.tabs')}>
      {tabs.map((tab, i) => {
        const ended = tab.exitCode !== null;
        return (
          <div
            key={tab.key}
            class={`tab${tab === active ? ' active' : ''}${ended ? ' exited' : ''}`}
            role="tab"
            aria-selected={tab === active}
            aria-label={titles[i]}
            data-pid={String(tab.pid)}
            data-session={tab.sessionId}
            draggable
            onDragStart={(e) => e.dataTransfer?.setData('text/x-tarnlex-tab', tab.key)}
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => {
              const key = e.dataTransfer?.getData('text/x-tarnlex-tab');
              if (key) terminals.tabs.move(key, i);
            }}
            onClick={() => terminals.tabs.activate(tab.key)}
          >
            <span class="title">{titles[i]}</span>
            {ended && <span class="exit">{exitLabel(tab.exitCode!)}</span>}
            {ended && tab.origin && <TabAction cls="restart" label={t('terminal.restart')} symbol="↻" run={() => terminals.restart(tab.key)} />}
            {tab === active && !ended && <TabAction cls="reset" label={t('terminal.resetScreen')} symbol="⌫" run={() => terminals.resetScreen(tab.key)} />}
            <TabAction cls="close" label={t('terminal.close')} title={t('terminal.closeKeys')} symbol="×" run={() => terminals.close(tab.key)} />
          </div>
        );
      })}
    </div>
  );
}

export function TerminalsMain() {
  void terminals.version.value;
  const empty = terminals.tabs.all().length === 0;
  return (
    <div class="terminals-area">
      <nav class="tabbar">
        <TabStrip />
        <button aria-label={t('terminal.newAgent')} title={t('terminal.newAgentKeys')} onClick={() => openSpawnDialog()}>
          ＋ {t('terminal.agentShort')}
        </button>
        <button aria-label={t('terminal.newShell')} onClick={openShell}>
          ＋ Shell
        </button>
        <VoiceButton />
      </nav>
      <div class="terminals">
        {empty && <p class="empty-hint">{t('terminal.emptyHint')}</p>}
        {/* xterm.js owns this element's children; the page never renders into it. */}
        <div ref={(el) => { terminals.host = el; }} class="terminal-stack" />
      </div>
      <SuggestionStrip />
      <NoticeStrip />
      <QueueStrip />
      <UsageStrip />
      <SpawnDialog />
    </div>
  );
}
