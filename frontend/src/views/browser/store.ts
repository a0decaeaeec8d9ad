// The embedded browser's store: the tab list the core announces, the tabs' devices and design
// mode, recordings of the active tab, downloads, the last design pick, and which tabs an agent is
// driving. Tabs live in the host window `preview-ext-main`, which the page opens before the first
// tab.
import { signal } from '@preact/signals';

import { loadDesktopSession } from '../../app/desktop-session';
import { besideMain, fitted, mainWindowArea } from '../../app/placement';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, invokeWindow, listen, type Reply } from '../../ipc/invoke';
import { loadJson, saveJson } from '../../kit/persisted';

export type BrowserTabs = Reply<'BrowserTabsDto'>;
export type BrowserTab = BrowserTabs['tabs'][number];
export type DevicePreset = Reply<'DevicePreset'>;
export type DeviceMode = NonNullable<Reply<'TabDevice'>['device']>;
export type Recording = Reply<'BrowserRecording'>;
export interface Download {
  label: string;
  phase: 'started' | 'finished';
  url: string;
  path: string;
  fileName: string;
  success?: boolean;
}
export interface DesignPick {
  label: string;
  selector: string;
  url: string;
  rect: { x: number; y: number; w: number; h: number };
  dpr: number;
  html: string;
}

// What the core sends when an agent's tool asks for a tab, and when an agent acts on one.
export interface OpenDetached {
  url: string;
  childLabel: string;
  ownerSessionId: string | null;
  forceProxy: boolean | null;
}
export interface AiActivity {
  kind: 'act' | 'open';
  childLabel: string;
  tool: string;
}

export const HOST_LABEL = 'preview-ext-main';
export const tabs = signal<BrowserTabs>({ tabs: [], active: null });
export const presets = signal<DevicePreset[]>([]);
export const devices = signal<Record<string, DeviceMode | null>>({});
export const designOn = signal<ReadonlySet<string>>(new Set());
export const recording = signal<Recording | null>(null);
export const downloads = signal<Download[]>([]);
export const lastPick = signal<DesignPick | null>(null);
export const pickPicture = signal<string | null>(null);
// The tabs an agent has acted on lately, by label, with the tool it used last.
export const agentMarks = signal<Readonly<Record<string, string>>>({});

export function activeTab(): BrowserTab | undefined {
  const { tabs: list, active } = tabs.value;
  return list.find((t) => t.childLabel === active);
}

export function tabName(t: BrowserTab): string {
  return t.title || t.url || t.childLabel;
}

// The tab lists the core has sent as events so far. A list asked for is dropped when one came
// while it was on its way: the event may have come first though it is newer (the two travel
// apart), and every change sends one, so the last event is never older than that list.
let tabEvents = 0;

export async function loadTabs(): Promise<void> {
  const before = tabEvents;
  const listed = await invoke('browser_list_tabs');
  if (tabEvents === before) tabs.value = listed;
  if (!presets.value.length) presets.value = await invoke('browser_device_presets');
  for (const t of tabs.value.tabs) if (!(t.childLabel in devices.value)) void loadDevice(t.childLabel);
}

async function loadDevice(label: string): Promise<void> {
  const r = await invoke('browser_get_device', { label });
  devices.value = { ...devices.value, [label]: r.device };
}

// The host window is the front-end's to open; the core waits for it when it makes a tab. Calls
// that overlap share one look and one creation, so two tabs asked for at once open one window.
let hostPending: Promise<void> | null = null;
export function ensureHostWindow(): Promise<void> {
  hostPending ??= openHostWindow().finally(() => (hostPending = null));
  return hostPending;
}
// Where the last browser window opened: beside the main one, in front of it (no room beside it),
// or where the desktop put it (one that places windows itself); the Browser view says which.
export const hostPlace = signal<'beside' | 'front' | 'desktop' | null>(null);
const HOST_SIZE = { width: 1280, height: 860 };
const HOST_MIN = { width: 640, height: 480 };
async function openHostWindow(): Promise<void> {
  const open = await invoke('browser_list_windows');
  if (open.includes(HOST_LABEL)) return;
  const session = await loadDesktopSession();
  const area = await mainWindowArea();
  const beside = session?.placesWindows && area ? besideMain(area.main, area.work, HOST_SIZE, HOST_MIN) : null;
  const rect = beside ?? { ...(area ? fitted(area.work, HOST_SIZE) : HOST_SIZE), center: true };
  await invokeWindow('plugin:webview|create_webview_window', {
    options: { label: HOST_LABEL, url: 'index.html#/browser', title: 'Tarnlex Browser', ...rect, focus: false },
  });
  hostPlace.value = beside ? 'beside' : session && !session.placesWindows ? 'desktop' : 'front';
}

// A tab an agent's tool asked for, under the label the tool chose and answers with. It opens
// behind the main window, so the user's terminal keeps the keyboard.
export async function openForAgent(p: OpenDetached): Promise<void> {
  await ensureHostWindow();
  await invoke('browser_add_tab', {
    url: p.url,
    forceChildLabel: p.childLabel,
    ownerSessionId: p.ownerSessionId,
    forceProxy: p.forceProxy,
    background: true,
  });
}

// The mark stays while an agent keeps acting on the tab and goes once it has been quiet this long.
export const AGENT_MARK_MS = 10000;
const markTimers = new Map<string, ReturnType<typeof setTimeout>>();
export function noteAgentActivity(p: AiActivity): void {
  clearTimeout(markTimers.get(p.childLabel));
  agentMarks.value = { ...agentMarks.value, [p.childLabel]: p.tool };
  markTimers.set(
    p.childLabel,
    setTimeout(() => {
      markTimers.delete(p.childLabel);
      const rest = { ...agentMarks.value };
      delete rest[p.childLabel];
      agentMarks.value = rest;
    }, AGENT_MARK_MS),
  );
}

// What the address bar was given: into the active tab when there is one, else a new tab.
export async function openAddress(text: string): Promise<void> {
  const url = text.trim();
  if (!url) return;
  const tab = activeTab();
  if (tab && !tab.dormant) {
    await invoke('browser_load_url', { childLabel: tab.childLabel, url });
    return;
  }
  await ensureHostWindow();
  await invoke('browser_add_tab', { url });
}

// The address in a small window of its own that stays over the others, at the screen's right
// edge; each press opens another.
export async function openPreviewWindow(text: string): Promise<void> {
  const targetUrl = text.trim();
  if (!targetUrl) return;
  const width = 480;
  const height = 720;
  const x = Math.max(0, screen.availWidth - width - 24);
  const y = Math.max(0, Math.round((screen.availHeight - height) / 2));
  const label = `preview-${Date.now().toString(36)}`;
  await invoke('open_local_preview_window', { label, targetUrl, width, height, x, y, alwaysOnTop: true, minWidth: 320, minHeight: 240 });
}

export async function newTab(): Promise<void> {
  await ensureHostWindow();
  await invoke('browser_add_tab', { url: '' });
}

export const activate = (label: string) => invoke('browser_activate_tab', { childLabel: label });
// The addresses of the tabs the user closed, newest last, shared by the browser's windows (the
// strip closes tabs, the tab menu reopens them).
const CLOSED_KEY = 'browser.closedTabs';
const CLOSED_KEPT = 20;
export function closedTabs(): string[] {
  const list = loadJson(CLOSED_KEY, Array.isArray);
  return list ? list.filter((u): u is string => typeof u === 'string') : [];
}
function keepClosed(list: string[]): void {
  saveJson(CLOSED_KEY, list.slice(-CLOSED_KEPT));
}

// A tab as the page last listed it, or, when that list does not have it yet with its address (the
// menu's window holds no list of its own; a list read before the first navigation), as the
// registry has it now.
async function tabOf(label: string): Promise<BrowserTabs['tabs'][number] | undefined> {
  const listed = tabs.value.tabs.find((t) => t.childLabel === label);
  if (listed?.url) return listed;
  return (await invoke('browser_list_tabs')).tabs.find((t) => t.childLabel === label) ?? listed;
}

export async function closeTab(label: string): Promise<void> {
  const known = await tabOf(label);
  await invoke('browser_close_tab', { childLabel: label, focus: true });
  if (known && !known.blank && known.url) keepClosed([...closedTabs(), known.url]);
}

// The tab closed last opens again at its address; false when none is left.
export async function reopenClosedTab(): Promise<boolean> {
  const list = closedTabs();
  const url = list.pop();
  if (!url) return false;
  keepClosed(list);
  await ensureHostWindow();
  await invoke('browser_add_tab', { url });
  return true;
}
export const pinTab = (label: string, pinned: boolean) => invoke('browser_pin_tab', { childLabel: label, pinned });
// Opens the tab's developer tools as a tab beside it, or closes them when they are open.
export const toggleDevtools = (label: string) => invoke('browser_tab_devtools', { childLabel: label });

// Back, forward and reload run in the page itself.
const PAGE_STEPS = { back: 'history.back()', forward: 'history.forward()', reload: 'location.reload()' } as const;
export function pageStep(label: string, step: keyof typeof PAGE_STEPS): Promise<unknown> {
  return invoke('browser_eval', { label, script: PAGE_STEPS[step] });
}

// A device picked by the person is remembered for the page's site: the next tab opened there
// starts with it ("off" included, which keeps the site on the desktop).
export async function setDevice(label: string, device: string): Promise<void> {
  await invoke('browser_set_device', { label, device });
  const url = (await tabOf(label))?.url;
  if (url) await invoke('browser_set_device_pref', { url, device });
  await loadDevice(label);
}

export async function setDesignMode(label: string, on: boolean): Promise<void> {
  const next = new Set(designOn.value);
  if (on) next.add(label);
  else next.delete(label);
  designOn.value = next;
  await invoke(on ? 'browser_design_mode_start' : 'browser_design_mode_stop', { label });
}

export async function capturePick(pick: DesignPick): Promise<void> {
  const { x, y, w, h } = pick.rect;
  pickPicture.value = await invoke('browser_design_capture', { label: pick.label, x, y, width: w, height: h, dpr: pick.dpr });
}

export async function loadRecording(label: string): Promise<void> {
  recording.value = await invoke('browser_recording_get', { label });
}
export async function clearRecording(label: string): Promise<void> {
  await invoke('browser_recording_clear', { label });
  await loadRecording(label);
}
export function replayRecording(label: string): Promise<Reply<'BrowserReplay'>> {
  return invoke('browser_recording_replay', { label });
}

// The tab menu for a tab: what applies to it, at the pointer's place on the screen.
export function openTabMenu(tab: BrowserTab, screenX: number, screenY: number): Promise<unknown> {
  const list = tabs.value.tabs;
  const index = list.findIndex((t) => t.childLabel === tab.childLabel);
  return invoke('browser_tab_menu', {
    payload: {
      childLabel: tab.childLabel,
      x: screenX,
      y: screenY,
      pinned: tab.pinned,
      blank: tab.blank,
      dormant: tab.dormant,
      hasOwner: !!tab.ownerSessionId,
      canCloseOthers: list.length > 1,
      canCloseRight: index >= 0 && index < list.length - 1,
      canReopenClosed: closedTabs().length > 0,
    },
  });
}

let wired = false;
export function wireBrowserEvents(): void {
  if (wired) return;
  wired = true;
  listen<BrowserTabs>('browser://tabs-changed', (p) => {
    tabEvents++;
    tabs.value = p;
    // A tab closed before its device is read needs none; a later choice arrives as device-changed.
    for (const t of p.tabs) if (!(t.childLabel in devices.value)) void loadDevice(t.childLabel).catch(() => undefined);
  });
  listen<{ childLabel: string; device: DeviceMode | null }>('browser://device-changed', (p) => {
    devices.value = { ...devices.value, [p.childLabel]: p.device };
  });
  listen<{ childLabel: string }>('browser://device-auto-applied', (p) => void loadDevice(p.childLabel).catch(report));
  listen<Download>('browser://download', (d) => {
    const rest = downloads.value.filter((x) => !(x.url === d.url && x.label === d.label && x.phase === 'started'));
    downloads.value = [d, ...rest].slice(0, 100);
  });
  listen<AiActivity>('browser://ai-activity', noteAgentActivity);
  listen<{ url: string; proxyTried: boolean }>('browser://proxy-unreachable', (p) =>
    toast(t(p.proxyTried ? 'browser.unreachableBothWays' : 'browser.unreachable', { url: p.url }), 'error'),
  );
  listen<DesignPick>('browser://design-pick', (p) => {
    lastPick.value = p;
    pickPicture.value = null;
    const next = new Set(designOn.value);
    next.delete(p.label);
    designOn.value = next;
  });
}

// Only the main window answers the agents' open requests: the browser's own windows load this
// page too, and a second answer would make a second tab under the same label.
let following = false;
export function followAgentTabs(): void {
  if (following) return;
  following = true;
  listen<OpenDetached>('browser://open-detached', (p) => void openForAgent(p).catch(report));
}
