// The browser's 70-pixel bar: the tab strip (title and address of each tab, the mark of a tab an
// agent is driving, a right click opens the tab menu) over the toolbar (back, forward, reload, the address, a preview window of it, the device and design mode).
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { coreText } from '../../ipc/core-texts';
import {
  activate,
  activeTab,
  agentMarks,
  closeTab,
  designOn,
  devices,
  newTab,
  openAddress,
  openPreviewWindow,
  openTabMenu,
  pageStep,
  presets,
  setDesignMode,
  setDevice,
  tabName,
  tabs,
  type BrowserTab,
} from './store';

function Tab({ tab, active }: { tab: BrowserTab; active: boolean }) {
  const name = tabName(tab);
  const agentTool = agentMarks.value[tab.childLabel];
  return (
    <div
      role="tab"
      aria-selected={active}
      aria-label={name}
      class={`browser-tab${active ? ' active' : ''}${tab.dormant ? ' dormant' : ''}${agentTool ? ' agent' : ''}`}
      title={tab.url}
      onClick={() => activate(tab.childLabel).catch(report)}
      onContextMenu={(e) => {
        e.preventDefault();
        openTabMenu(tab, e.screenX, e.screenY).catch(report);
      }}
    >
      {tab.pinned && <span class="pin" aria-hidden="true">⚲</span>}
      {agentTool && (
        <span class="browser-tab-agent" role="img" aria-label={t('browser.agentAtWork', { tool: agentTool })} title={t('browser.agentAtWork', { tool: agentTool })}>
          AI
        </span>
      )}
      <span class="browser-tab-text">
        <span class="browser-tab-title">{tab.title || (tab.blank ? t('browser.blankTab') : name)}</span>
        <span class="browser-tab-url mono">{tab.url}</span>
      </span>
      <button
        class="browser-tab-close"
        aria-label={t('browser.closeTab', { name })}
        onClick={(e) => {
          e.stopPropagation();
          closeTab(tab.childLabel).catch(report);
        }}
      >
        ×
      </button>
    </div>
  );
}

function Toolbar() {
  const tab = activeTab();
  const address = useSignal('');
  // The address follows the active tab until the user types.
  useEffect(() => {
    address.value = tab?.url ?? '';
  }, [tab?.childLabel, tab?.url]);
  const label = tab?.childLabel;
  const live = !!tab && !tab.blank && !tab.dormant;
  const device = label ? devices.value[label] : null;
  return (
    <div class="browser-toolbar" role="toolbar" aria-label={t('browser.toolbar')}>
      {(['back', 'forward', 'reload'] as const).map((step) => (
        <button key={step} class="icon" aria-label={t(`browser.${step}`)} title={t(`browser.${step}`)} disabled={!live} onClick={() => label && pageStep(label, step).catch(report)}>
          {step === 'back' ? '←' : step === 'forward' ? '→' : '↻'}
        </button>
      ))}
      <input
        class="browser-address mono"
        type="text"
        aria-label={t('browser.address')}
        placeholder={t('browser.addressHint')}
        value={address.value}
        onInput={(e) => (address.value = e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') openAddress(address.value).catch(report);
        }}
      />
      <button class="icon" aria-label={t('browser.previewWindow')} title={t('browser.previewWindow')} disabled={!address.value.trim()} onClick={() => openPreviewWindow(address.value).catch(report)}>
        ⧉
      </button>
      <select aria-label={t('browser.device')} title={t('browser.deviceRemembered')} disabled={!live} value={device?.id ?? 'off'} onChange={(e) => label && setDevice(label, e.currentTarget.value).catch(report)}>
        <option value="off">{t('browser.deviceOff')}</option>
        {presets.value.map((p) => (
          <option key={p.id} value={p.id}>
            {coreText(p.label)}
          </option>
        ))}
      </select>
      <label class="field check browser-design">
        <input
          type="checkbox"
          role="switch"
          aria-label={t('browser.designMode')}
          disabled={!live}
          checked={!!label && designOn.value.has(label)}
          onChange={(e) => label && setDesignMode(label, e.currentTarget.checked).catch(report)}
        />
        {t('browser.designMode')}
      </label>
    </div>
  );
}

export function BrowserBar() {
  const { tabs: list, active } = tabs.value;
  return (
    <div class="browser-bar">
      <div class="browser-strip" role="tablist" aria-label={t('browser.tabs')}>
        {list.map((tab) => (
          <Tab key={tab.childLabel} tab={tab} active={tab.childLabel === active} />
        ))}
        <button class="icon" aria-label={t('browser.newTab')} title={t('browser.newTab')} onClick={() => newTab().catch(report)}>
          +
        </button>
      </div>
      <Toolbar />
    </div>
  );
}
