// Settings, in groups: the side panel lists them, the main area shows one. Each field writes its
// own key through the core; a refusal stays beside the field that caused it, and the saved value
// comes back into the box.
import { signal } from '@preact/signals';
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { confirm } from '../../app/dialogs';
import { setTheme, themeChoice, type ThemeChoice } from '../../app/theme';
import { report, toast } from '../../app/toasts';
import { langOverride, t, type Lang, type MessageKey } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { CheckField, SelectField } from '../../kit/fields';
import { keepAwake, setKeepAwake } from '../notifications/keep-awake';
import { ProxyTest } from '../proxies/ProxyTest';
import { toolName, toolRows } from '../tools/store';
import { ToolPath } from '../tools/ToolPath';
import { setLanguage } from './language';
import { SettingField, type SettingDef } from './SettingField';
import { loadSettings, setSetting, settings } from './store';

interface Group {
  id: string;
  title: MessageKey;
  page: ComponentType;
}

export const settingsGroup = signal('general');

function General() {
  const [gpuOff, setGpuOff] = useState<boolean | null>(null);
  useEffect(() => {
    invoke('get_gpu_acceleration_disabled').then(setGpuOff, report);
  }, []);
  const close = settings.value['app.closeBehavior'] ?? 'ask';
  return (
    <>
      <SelectField<'' | Lang>
        label={t('settings.language')}
        value={langOverride.value}
        options={[
          { value: '', label: t('settings.followSystem') },
          { value: 'zh-CN', label: '简体中文' },
          { value: 'en', label: 'English' },
        ]}
        onChange={(v) => void setLanguage(v)}
      />
      <SelectField<ThemeChoice>
        label={t('settings.theme')}
        value={themeChoice.value}
        options={[
          { value: 'system', label: t('settings.followSystem') },
          { value: 'light', label: t('settings.themeLight') },
          { value: 'dark', label: t('settings.themeDark') },
        ]}
        onChange={setTheme}
      />
      <SelectField
        label={t('settings.closeBehavior')}
        value={close}
        options={[
          { value: 'ask', label: t('settings.close.ask') },
          { value: 'quit', label: t('settings.close.quit') },
          { value: 'hide', label: t('settings.close.hide') },
        ]}
        onChange={(v) =>
          setSetting('app.closeBehavior', v).then(
            () => toast(t('settings.saved', { what: t('settings.closeBehavior') })),
            (e) => report(e),
          )
        }
      />
      <div class="form-actions">
        <button onClick={() => void resetWindowSize().catch(report)}>{t('settings.resetWindow')}</button>
        <button onClick={() => void bringWindowOnScreen().catch(report)}>{t('settings.windowOnScreen')}</button>
        <button onClick={() => void restartApp().catch(report)}>{t('settings.restartApp')}</button>
      </div>
      <CheckField
        label={t('settings.keepAwake')}
        checked={keepAwake.value}
        onChange={(v) => setKeepAwake(v).then(() => toast(t('settings.saved', { what: t('settings.keepAwake') })), report)}
      />
      {gpuOff !== null && (
        <CheckField
          label={t('settings.disableGpu')}
          checked={gpuOff}
          onChange={(v) =>
            invoke('set_gpu_acceleration_disabled', { disabled: v }).then(
              () => {
                setGpuOff(v);
                toast(t('settings.nextStart'));
              },
              (e) => report(e),
            )
          }
        />
      )}
    </>
  );
}

// The default size, centred where the desktop lets a window be placed; the saved place and size
// are forgotten. The toast says what the window has now, which the desktop may have refused.
async function resetWindowSize(): Promise<void> {
  const r = await invoke('reset_main_window_size');
  const size = { width: r.width, height: r.height };
  if (!r.sizeApplied) toast(t('settings.windowResetRefused', size), 'error');
  else toast(t(r.centred ? 'settings.windowReset' : 'settings.windowResetUnplaced', size));
}

// A window left partly past a screen's edge (a monitor unplugged, a drag too far) comes back
// whole onto the monitor it is on; a maximised one stays as it is.
export async function bringWindowOnScreen(): Promise<void> {
  const placed = await invoke('ensure_window_visible');
  toast(placed.moved ? t('settings.windowMoved', { x: placed.x, y: placed.y }) : t('settings.windowOnScreenAlready'));
}

// The terminals in the PTY host go on across the restart; those in this process end with it.
async function restartApp(): Promise<void> {
  if (await confirm(t('settings.restartQuestion'), t('settings.restartBody'), { okLabel: t('settings.restartApp') })) await invoke('restart_app');
}

function Tools() {
  return (
    <>
      <p class="hint">{t('settings.toolPathsHint')}</p>
      {toolRows.value.map((tool) => (
        <ToolPath key={tool.id} tool={tool} />
      ))}
    </>
  );
}

function Data() {
  const [path, setPath] = useState<string | null>(null);
  const [size, setSize] = useState<number | null>(null);
  const load = () => {
    invoke('get_db_path').then(setPath, report);
    invoke('get_db_size').then(setSize, report);
  };
  useEffect(load, []);
  const deleteClosed = async () => {
    if (!(await confirm(t('settings.deleteClosedQuestion'), t('settings.deleteClosedBody'), { danger: true, okLabel: t('settings.deleteClosed') }))) return;
    const n = await invoke('delete_closed_sessions');
    toast(t('settings.deletedClosed', { n }));
    load();
  };
  return (
    <>
      <dl class="summary">
        <dt>{t('settings.dataFolder')}</dt>
        <dd class="mono">{path ? path.replace(/\/[^/]*$/, '') : '…'}</dd>
        <dt>{t('settings.dbPath')}</dt>
        <dd class="mono">{path ?? '…'}</dd>
        <dt>{t('settings.dbSize')}</dt>
        <dd>{size === null ? '…' : t('settings.mib', { n: (size / 1048576).toFixed(1) })}</dd>
      </dl>
      <button class="danger" onClick={() => deleteClosed().catch(report)}>
        {t('settings.deleteClosed')}
      </button>
    </>
  );
}

const PROXY_TOOLS = ['claude-code', 'codex', 'gemini', 'opencode', 'kimi-code', 'grok', 'codebuddy', 'antigravity', 'pi'];

function Network() {
  // Proxy variables the application itself was started with reach every terminal as they are.
  const [ambient, setAmbient] = useState(false);
  useEffect(() => {
    invoke('has_ambient_proxy_env').then(setAmbient, report);
  }, []);
  const defs: SettingDef[] = [
    { key: 'network.proxyHost', label: t('settings.proxyHost'), kind: 'text', placeholder: '127.0.0.1' },
    { key: 'network.proxyPort', label: t('settings.proxyPort'), kind: 'number', placeholder: '7890' },
    { key: 'network.proxyUsername', label: t('settings.proxyUser'), kind: 'text' },
    { key: 'network.proxyPassword', label: t('settings.proxyPassword'), kind: 'secret' },
  ];
  return (
    <>
      {defs.map((d) => (
        <SettingField key={d.key} def={d} />
      ))}
      <ProxyTest />
      {ambient && (
        <p class="hint" role="note" aria-label={t('settings.ambientProxyNote')}>
          {t('settings.ambientProxy')}
        </p>
      )}
      <h3>{t('settings.proxyPerTool')}</h3>
      {PROXY_TOOLS.map((id) => (
        <SettingField key={id} def={{ key: `network.proxy.${id}`, label: toolName(id), kind: 'bool' }} />
      ))}
    </>
  );
}

function Addresses() {
  const defs: SettingDef[] = [
    { key: 'install.npmRegistry', label: t('tools.registry'), kind: 'text', placeholder: t('tools.registryDefault') },
    { key: 'install.grokScriptUrl', label: t('settings.grokScript'), kind: 'text' },
    { key: 'install.antigravityScriptUrl', label: t('settings.antigravityScript'), kind: 'text' },
    { key: 'api.anthropicBaseUrl', label: t('settings.anthropicBase'), kind: 'text' },
    { key: 'api.openaiBaseUrl', label: t('settings.openaiBase'), kind: 'text' },
    { key: 'api.googleBaseUrl', label: t('settings.googleBase'), kind: 'text' },
    { key: 'kimi.apiBaseUrl', label: t('settings.kimiBase'), kind: 'text' },
    { key: 'grok.cliBaseUrl', label: t('settings.grokBase'), kind: 'text' },
    { key: 'antigravity.userInfoBaseUrl', label: t('settings.antigravityBase'), kind: 'text' },
    { key: 'sync.webdavAllowHttp', label: t('settings.webdavHttp'), kind: 'bool' },
    { key: 'network.proxyTestExitIpUrl1', label: t('settings.proxyTestExitIp', { n: 1 }), kind: 'text' },
    { key: 'network.proxyTestExitIpUrl2', label: t('settings.proxyTestExitIp', { n: 2 }), kind: 'text' },
    { key: 'network.proxyTestConnectivityUrl1', label: t('settings.proxyTestConnectivity', { n: 1 }), kind: 'text' },
    { key: 'network.proxyTestConnectivityUrl2', label: t('settings.proxyTestConnectivity', { n: 2 }), kind: 'text' },
  ];
  return (
    <>
      <p class="hint">{t('settings.addressesHint')}</p>
      {defs.map((d) => (
        <SettingField key={d.key} def={d} />
      ))}
    </>
  );
}

export const GROUPS: Group[] = [
  { id: 'general', title: 'settings.group.general', page: General },
  { id: 'tools', title: 'settings.group.tools', page: Tools },
  { id: 'network', title: 'settings.group.network', page: Network },
  { id: 'addresses', title: 'settings.group.addresses', page: Addresses },
  { id: 'data', title: 'settings.group.data', page: Data },
];

export function addSettingsGroup(g: Group, before?: string): void {
  const i = before ? GROUPS.findIndex((x) => x.id === before) : -1;
  if (i >= 0) GROUPS.splice(i, 0, g);
  else GROUPS.push(g);
}

export function SettingsSide() {
  return (
    <nav class="group-nav" aria-label={t('settings.title')}>
      {GROUPS.map((g) => (
        <button key={g.id} aria-current={settingsGroup.value === g.id ? 'page' : undefined} class={settingsGroup.value === g.id ? 'active' : ''} onClick={() => (settingsGroup.value = g.id)}>
          {t(g.title)}
        </button>
      ))}
    </nav>
  );
}

export function SettingsMain() {
  const g = GROUPS.find((x) => x.id === settingsGroup.value) ?? GROUPS[0];
  const Page = g.page;
  return (
    <div class="page settings-page">
      <h2>{t(g.title)}</h2>
      <Page />
    </div>
  );
}

export function showSettings(): void {
  loadSettings().catch(report);
}
