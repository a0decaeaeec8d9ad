// The remote hosts view's state: the saved hosts, which are connected, the connect flow with the
// host-key question, each host's environment report, the file browser and the transfers.
import { effect, signal } from '@preact/signals';

import { confirm, prompt } from '../../app/dialogs';
import { errorText, report, toast } from '../../app/toasts';
import { isRemote, loadWorkspaces, workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { expandFolder } from '../../kit/folder';
import { invoke, listen } from '../../ipc/invoke';
import type { Records } from '../../ipc/records';
import { keepHostTools } from '../tools/host-tools';
import { applyProgress, editEffects, FolderAsks, type EnvReport, type FolderState, type HostDraft, type RemoteHost, type TransferProgress } from './model';

export type ConnState = 'disconnected' | 'connecting' | 'connected' | 'reconnecting' | 'failed';

export const hosts = signal<RemoteHost[]>([]);
export const selectedId = signal<string | null>(null);
export const states = signal<Record<string, ConnState>>({});
export const reports = signal<Record<string, EnvReport>>({});
// A changed host key, kept until the user resets the pin or leaves it.
export const mismatches = signal<Record<string, { actual: string; pinned: string | null }>>({});
// The form shown instead of the host: a new host's, or the chosen host's edit.
export const editing = signal<'new' | 'edit' | null>(null);
// The chosen host's page: its overview, its files or its tmux sessions.
export type HostTab = 'overview' | 'files' | 'terminals';
export const hostTab = signal<HostTab>('overview');
export function showHostTab(which: HostTab): void {
  hostTab.value = which;
}

export const folder = signal<FolderState | null>(null);
export const transfers = signal<TransferProgress[]>([]);
export const tmuxSessions = signal<string[]>([]);
export const openFile = signal<{ path: string; text: string } | null>(null);
// A picture of the host shown in place of the listing, as a data address the core read.
export const openPicture = signal<{ path: string; url: string } | null>(null);
// An address the remote-access server locked out after repeated failed logins, while it lasts.
export const lockout = signal<{ ip: string; seconds: number } | null>(null);

export const selectedHost = () => hosts.value.find((h) => h.id === selectedId.value) ?? null;
const setState = (id: string, s: ConnState) => (states.value = { ...states.value, [id]: s });

export async function loadHosts(): Promise<void> {
  hosts.value = await invoke('list_remote_hosts');
  if (!selectedId.value && hosts.value.length) selectedId.value = hosts.value[0].id;
  // A host whose state cannot be read shows as not connected.
  const live = await Promise.all(hosts.value.map((h) => invoke('is_remote_host_connected', { hostId: h.id }).catch(() => false)));
  const next = { ...states.value };
  hosts.value.forEach((h, i) => {
    if (live[i]) next[h.id] = 'connected';
    else if (next[h.id] === 'connected') next[h.id] = 'disconnected';
  });
  states.value = next;
}

function createInput(d: HostDraft): Records['CreateRemoteHostInput'] {
  return {
    alias: d.alias.trim(),
    hostname: d.hostname.trim(),
    port: Number(d.port),
    username: d.username.trim(),
    authMethod: d.authMethod,
    privateKeyPath: d.authMethod === 'key' ? expandFolder(d.privateKeyPath) : null,
    proxyUrl: d.proxyMode === 'url' ? d.proxyUrl.trim() : null,
    useLocalProxy: d.proxyMode === 'local',
    trustedFingerprint: trustedInTest.get(`${d.hostname.trim()}:${Number(d.port)}`) ?? null,
  };
}

export async function createHost(d: HostDraft): Promise<void> {
  const id = await invoke('create_remote_host', { input: createInput(d) });
  await loadHosts();
  await loadWorkspaces().catch(report);
  selectedId.value = id;
  editing.value = null;
}

// Saves an edit of a saved host. A new address or port clears the pin in the core, and any change
// of where or how it connects ends the connection: what was known of the old one goes too.
export async function updateHost(h: RemoteHost, d: HostDraft): Promise<void> {
  const { alias, hostname, port, username, authMethod, privateKeyPath, trustedFingerprint } = createInput(d);
  const { clearsPin, reconnects } = editEffects(h, d);
  await invoke('update_remote_host', { id: h.id, input: { alias, hostname, port, username, authMethod, privateKeyPath, trustedFingerprint } });
  if (clearsPin) {
    const { [h.id]: _mismatch, ...restMismatches } = mismatches.value;
    mismatches.value = restMismatches;
  }
  if (reconnects) {
    const { [h.id]: _report, ...restReports } = reports.value;
    reports.value = restReports;
  }
  await loadHosts();
  await loadWorkspaces().catch(report);
  editing.value = null;
}

// Tries unsaved settings on a pool of their own: nothing is stored. The core stops at the unknown
// host key first; the user accepts it for this test, and saving the host pins it.
export async function testHost(d: HostDraft, password: string | null): Promise<EnvReport | null> {
  const c = createInput(d);
  const input = { hostname: c.hostname, port: c.port, username: c.username, authMethod: c.authMethod, privateKeyPath: c.privateKeyPath, password, passphrase: null };
  const seen = await invoke('test_remote_host_connection', { input });
  if (seen.fingerprintVerification !== 'unknown') return seen;
  if (!(await trustKey(`${c.username}@${c.hostname}:${c.port}`, seen.fingerprint, false))) return null;
  trustedInTest.set(`${c.hostname}:${c.port}`, seen.fingerprint);
  return invoke('test_remote_host_connection', { input: { ...input, acceptedFingerprint: seen.fingerprint } });
}

export async function deleteHost(h: RemoteHost): Promise<void> {
  if (!(await confirm(t('remote.deleteQuestion', { name: h.alias }), `${h.username}@${h.hostname}:${h.port}`, { okLabel: t('common.delete'), danger: true }))) return;
  await invoke('delete_remote_host', { id: h.id });
  if (selectedId.value === h.id) selectedId.value = null;
  await loadHosts();
  await loadWorkspaces().catch(report);
}

async function askPassword(h: RemoteHost): Promise<string | null | undefined> {
  if (h.auth_method !== 'password') return undefined;
  return prompt(t('remote.passwordFor', { target: `${h.username}@${h.hostname}` }), t('remote.password'));
}

// The keys the user trusted in "Test connection", by address: saving the host pins the key of its
// address, so no connect asks about it again (the core checks the server holds it before
// anything is sent).
const trustedInTest = new Map<string, string>();

// Asks the user about a host key the core stopped at (no pin yet, or the pin being reset).
function trustKey(target: string, fingerprint: string, replacing: boolean): Promise<boolean> {
  return confirm(replacing ? t('remote.trustNewKey') : t('remote.trustKey'), `${target}\n${fingerprint}`, { okLabel: t('remote.trust') });
}

// Connecting: with no key pinned the core stops after the key exchange and reports the key; the
// user is asked, and only a server showing that key is then authenticated and pinned. A pinned
// key that changed is reported and nothing connects until the user resets the pin.
export async function connect(h: RemoteHost, resetPin = false): Promise<void> {
  const password = await askPassword(h);
  if (password === null) return;
  setState(h.id, 'connecting');
  const attempt = (acceptedFingerprint: string | null) =>
    invoke('connect_remote_host', {
      input: { hostId: h.id, password: password ?? null, passphrase: null, remember: false, resetHostKey: resetPin, acceptedFingerprint },
    });
  try {
    let r = await attempt(null);
    let accepted: string | null = null;
    if (r.fingerprintVerification === 'unknown') {
      if (states.value[h.id] !== 'connecting') return; // cancelled meanwhile
      if (!(await trustKey(`${h.username}@${h.hostname}:${h.port}`, r.fingerprint, resetPin))) {
        setState(h.id, 'disconnected');
        return;
      }
      accepted = r.fingerprint;
      r = await attempt(accepted);
    }
    // A key other than the pinned or the just-accepted one.
    if (r.fingerprintVerification !== 'match') {
      mismatches.value = { ...mismatches.value, [h.id]: { actual: r.fingerprint, pinned: accepted ?? h.known_host_fingerprint } };
      setState(h.id, 'failed');
      return;
    }
    const { [h.id]: _gone, ...rest } = mismatches.value;
    mismatches.value = rest;
    keepReport(h.id, r);
    setState(h.id, 'connected');
    await loadHosts();
    await loadWorkspaces().catch(report);
  } catch (e) {
    if (states.value[h.id] === 'connecting') setState(h.id, 'failed');
    report(e, t('remote.connectFailed', { name: h.alias }));
  }
}

export async function cancelConnect(h: RemoteHost): Promise<void> {
  setState(h.id, 'disconnected');
  await invoke('cancel_remote_connect', { hostId: h.id }).catch(report);
}

export async function disconnect(h: RemoteHost): Promise<void> {
  await invoke('disconnect_remote_host', { hostId: h.id }).catch(report);
  setState(h.id, 'disconnected');
}

// A host's environment report, and its tools for the lists that show them.
export function keepReport(hostId: string, r: EnvReport): EnvReport {
  reports.value = { ...reports.value, [hostId]: r };
  keepHostTools(hostId, r.tools);
  return r;
}

export async function refreshEnv(h: RemoteHost): Promise<void> {
  keepReport(h.id, await invoke('detect_remote_env', { hostId: h.id }));
}

// --- Files on the selected host.

const asks = new FolderAsks(folder, (hostId, path) => invoke('sftp_list_dir', { hostId, path }), errorText);

export function listDir(path: string): Promise<void> {
  const h = selectedHost();
  return h ? asks.open(h.id, path) : Promise.resolve();
}

// The folder the host's Files tab was in, else the host's home.
export function folderOf(h: RemoteHost): string {
  const f = folder.value;
  if (f?.hostId === h.id) return f.listing?.cwd ?? f.asked;
  return reports.value[h.id]?.homeDir || h.remote_home_dir || '.';
}

export const reloadDir = () => {
  const h = selectedHost();
  return h ? listDir(folderOf(h)) : Promise.resolve();
};

// A file action on the host, then the folder again; the core's refusal is shown as it comes.
export async function fileAction(work: (hostId: string) => Promise<unknown>): Promise<void> {
  const h = selectedHost();
  if (!h) return;
  try {
    await work(h.id);
  } catch (e) {
    report(e);
  }
  await reloadDir();
}

export async function openText(path: string): Promise<void> {
  const h = selectedHost();
  if (!h) return;
  openFile.value = { path, text: await invoke('read_remote_text_file', { hostId: h.id, path }) };
}

export async function showPicture(path: string): Promise<void> {
  const h = selectedHost();
  if (!h) return;
  openPicture.value = { path, url: await invoke('read_remote_file_as_data_url', { hostId: h.id, path }) };
}

// An empty file made in the folder (never over one already there), then opened in the editor.
export async function newFile(parentPath: string, name: string): Promise<void> {
  const h = selectedHost();
  if (!h) return;
  const path = await invoke('create_remote_file', { hostId: h.id, parentPath, name });
  await reloadDir();
  await openText(path);
}

export async function saveText(path: string, content: string): Promise<boolean> {
  const h = selectedHost();
  if (!h) return false;
  try {
    await invoke('write_remote_text_file', { hostId: h.id, path, content });
    toast(t('remote.saved', { path }));
    return true;
  } catch (e) {
    report(e);
    return false;
  }
}

export async function loadTmux(): Promise<void> {
  const h = selectedHost();
  tmuxSessions.value = h ? await invoke('list_remote_tmux_sessions', { hostId: h.id, legacy: false }) : [];
}

export function wireRemoteEvents(): void {
  // A host chosen in the workspace switch is the host shown here.
  effect(() => {
    const w = workspace.value;
    if (!isRemote(w)) return;
    selectedId.value = w.slice('remote:'.length);
    editing.value = null;
  });
  listen<TransferProgress>('sftp-transfer-progress', (p) => {
    transfers.value = applyProgress(transfers.value, p);
    if (p.status === 'done' && p.kind === 'upload') void reloadDir();
    if (p.status === 'error') toast(`${p.name}: ${errorText(p.error ?? '')}`, 'error');
  });
  // The pool's events carry the host id.
  const byId = (payload: unknown) => String(payload);
  const name = (id: string) => hosts.value.find((h) => h.id === id)?.alias ?? id;
  listen<unknown>('remote-host-disconnected', (p) => {
    const id = byId(p);
    setState(id, 'reconnecting');
    toast(t('remote.lost', { name: name(id) }), 'error');
  });
  listen<unknown>('remote-host-reconnected', (p) => {
    const id = byId(p);
    setState(id, 'connected');
    toast(t('remote.back', { name: name(id) }));
  });
  let lockoutEnd: ReturnType<typeof setTimeout> | undefined;
  listen<{ ip?: string; lockout_seconds?: number }>('remote:auth-lockout', (p) => {
    const seconds = Number(p?.lockout_seconds) || 0;
    lockout.value = { ip: String(p?.ip ?? ''), seconds };
    toast(t('status.remote.lockout', { ip: lockout.value.ip, minutes: Math.ceil(seconds / 60) }), 'error');
    clearTimeout(lockoutEnd);
    lockoutEnd = setTimeout(() => (lockout.value = null), seconds * 1000);
  });
  listen<unknown>('remote-host-reconnect-failed', (p) => {
    const id = byId(p);
    setState(id, 'failed');
    toast(t('remote.reconnectFailed', { name: name(id) }), 'error');
  });
}
