// The phone gateway as the remote-access page shows it: the server's state (from the commands and
// "remote:status-tick"), the open pairing challenge, the paired devices and the audit log, kept
// live by the core's events. A device token never reaches the page.
import { batch, signal } from '@preact/signals';

import { t } from '../../i18n';
import { invoke, listen, type Reply } from '../../ipc/invoke';
import { isRecord, loadJson, saveJson } from '../../kit/persisted';

export type RemoteStatus = Reply<'RemoteStatus'>;

export type PairSessionInfo = Reply<'PairSessionInfo'>;

export type PairedDevice = Reply<'PairedDevice'>;

export type AuditRow = Reply<'RemoteAuditLog'>;

// What the start form holds; kept across reloads (the token is not).
export interface StartForm {
  port: string;
  basePath: string;
  host: string;
  token: string;
  publicUrl: string;
}

export type CheckLevel = 'pass' | 'warn' | 'fail' | 'info';

export type SecurityAuditReport = Reply<'SecurityAuditReport'>;

export type LocalAddressEntry = Reply<'LocalAddressEntry'>;

// What the core tells the page of each stored phone upload.
export interface MobileAttachment {
  path: string;
  filename: string;
  original: string;
  mime: string;
  size: number;
  timestamp: string;
}

const FORM_KEY = 'tarnlex.phone.form';
const AUDIT_ROWS = 100;

export const status = signal<RemoteStatus>({ running: false, port: null, host: null, base_path: null, token: null });
// The port the listener really has (the tray's tick), which differs from the requested 0.
export const livePort = signal<number | null>(null);
export const pairing = signal<(PairSessionInfo & { until: number }) | null>(null);
export const devices = signal<PairedDevice[]>([]);
export const audit = signal<AuditRow[]>([]);
export const loaded = signal(false);
export const securityReport = signal<SecurityAuditReport | null>(null);
// The machine's addresses, safest first; null until read.
export const addresses = signal<LocalAddressEntry[] | null>(null);

export function loadForm(): StartForm {
  const saved: Partial<StartForm> = loadJson(FORM_KEY, isRecord) ?? {};
  return { port: saved.port ?? '8765', basePath: saved.basePath ?? '', host: saved.host ?? '', token: '', publicUrl: saved.publicUrl ?? '' };
}

export function saveForm(f: StartForm): void {
  saveJson(FORM_KEY, { port: f.port, basePath: f.basePath, host: f.host, publicUrl: f.publicUrl });
}

// A port typed in the form: 0 to 65535, else none.
export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n <= 65535 ? n : null;
}

// The address a phone types: the public URL when one is given, else the first address of this
// machine the running listener answers on; none when no phone can open it (stopped, or loopback
// without a public URL).
export function phoneUrl(s: RemoteStatus, port: number | null, publicUrl: string, list: LocalAddressEntry[] | null): string | null {
  const pub = publicUrl.trim().replace(/\/+$/, '');
  if (pub) return pub;
  const first = reachableAt(s, port, list)[0];
  return first && port !== null ? addressUrl(first.ip, port, s.base_path ?? '') : null;
}

// Who can open the running listener, as the core judged the address it bound (never by how the
// host was typed: "127.1", "0" and "LOCALHOST" are spellings too): nobody while it is stopped,
// this computer alone on loopback, every machine of the networks this one is on when it listens
// on all of its addresses, else whoever reaches the one address it is bound to.
export type Reach = 'nobody' | 'thisComputer' | 'network' | 'oneAddress';

export function reachOf(s: RemoteStatus): Reach {
  if (!s.running) return 'nobody';
  switch (s.scope) {
    case 'loopback':
      return 'thisComputer';
    case 'all_interfaces':
      return 'network';
    default:
      return 'oneAddress';
  }
}

// The address the running listener has: the one the host resolved to, else the host as given.
export function listenAddress(s: RemoteStatus): string {
  return s.bound_address ?? (s.host ?? '').replace(/^\[|\]$/g, '');
}

// The addresses a phone can open the running gateway at, safest first: every address of this
// machine the listener answers on (IPv4 ones for 0.0.0.0, all for ::), the one it is bound to,
// and none on loopback (a phone is never this computer).
export function reachableAt(s: RemoteStatus, port: number | null, list: LocalAddressEntry[] | null): LocalAddressEntry[] {
  if (!s.running || port === null) return [];
  const reach = reachOf(s);
  if (reach === 'thisComputer' || reach === 'nobody') return [];
  const bound = listenAddress(s);
  if (reach === 'oneAddress') {
    const known = list?.find((a) => a.ip === bound);
    return [known ?? { interface: '', ip: bound, family: bound.includes(':') ? 'ipv6' : 'ipv4', scope: s.scope === 'private' ? 'private' : 'public', label: '' }];
  }
  return (list ?? []).filter((a) => bound === '::' || a.family === 'ipv4');
}

// The public URL a phone on the same network would use for one of this machine's addresses.
export function addressUrl(ip: string, port: number, basePath: string): string {
  const host = ip.includes(':') ? `[${ip}]` : ip;
  const base = basePath.trim().replace(/\/+$/, '');
  return `http://${host}:${port}${base && !base.startsWith('/') ? '/' : ''}${base}`;
}

export async function runSecurityAudit(publicUrl: string): Promise<void> {
  securityReport.value = await invoke('run_security_audit', { publicUrl });
}

export async function loadAddresses(): Promise<void> {
  addresses.value = await invoke('list_local_addresses');
}

export async function refreshStatus(): Promise<void> {
  status.value = await invoke('get_remote_status');
  if (!status.value.running) livePort.value = null;
  else if (livePort.value === null) livePort.value = status.value.port;
}

export async function loadDevices(): Promise<void> {
  devices.value = await invoke('list_paired_devices');
}

export async function loadAudit(): Promise<void> {
  audit.value = await invoke('list_remote_audit_log', { limit: AUDIT_ROWS });
}

export async function loadAll(): Promise<void> {
  await Promise.all([refreshStatus(), loadDevices(), loadAudit(), loadAddresses()]);
  loaded.value = true;
}

export async function startServer(f: StartForm): Promise<void> {
  const port = parsePort(f.port);
  if (port === null) throw new Error(`port: ${f.port}`);
  saveForm(f);
  const opt = (v: string) => (v.trim() ? v : null);
  status.value = await invoke('start_remote_server', { port, basePath: opt(f.basePath), token: opt(f.token), host: opt(f.host) });
}

// Stopping also ends every pairing: a PIN is shown only while a phone can use it.
// The PIN leaves the page with the running state, not a round trip later.
export async function stopServer(): Promise<void> {
  const stopped = await invoke('stop_remote_server');
  batch(() => {
    status.value = stopped;
    livePort.value = null;
    pairing.value = null;
  });
  await cancelPairing();
}

// Refused while the gateway is stopped, since no phone could reach the pairing routes.
export async function startPairing(publicUrl: string): Promise<void> {
  if (!status.value.running) throw new Error(t('phone.pairNeedsGateway'));
  const info = await invoke('start_pair_session', { publicUrl: publicUrl.trim() ? publicUrl : null });
  pairing.value = { ...info, until: Date.now() + info.expires_in_secs * 1000 };
}

export async function cancelPairing(): Promise<void> {
  await invoke('cancel_pair_sessions');
  pairing.value = null;
}

export async function renameDevice(id: string, name: string): Promise<boolean> {
  const changed = await invoke('rename_paired_device', { deviceId: id, newName: name });
  await loadDevices();
  return changed;
}

export async function revokeDevice(id: string): Promise<void> {
  await invoke('revoke_paired_device', { deviceId: id });
  await loadDevices();
}

export async function deleteDevice(id: string): Promise<void> {
  await invoke('delete_paired_device', { deviceId: id });
  await loadDevices();
}

export async function clearAudit(): Promise<number> {
  const n = await invoke('clear_remote_audit_log');
  audit.value = [];
  return n;
}

// Newest first, at most the listing's size, without a row twice.
export function withRow(rows: AuditRow[], row: AuditRow): AuditRow[] {
  return [row, ...rows.filter((r) => r.id !== row.id)].slice(0, AUDIT_ROWS);
}

let listening = false;
// The core's events keep the page current whether or not it is shown.
// A reading the core's events call for. The page's own loading reports a refusal; here the user
// asked for nothing, and the next event reads again.
function readAgain(read: () => Promise<void>): void {
  void read().catch(() => undefined);
}

export function listenToCore(onPaired: (name: string) => void, onPairEnded: () => void): void {
  if (listening) return;
  listening = true;
  listen<{ running: boolean; port: number | null }>('remote:status-tick', (p) => {
    livePort.value = p.running ? p.port : null;
    // A challenge cannot be answered once the gateway stopped; the page forgets it either way.
    if (!p.running && pairing.value) readAgain(cancelPairing);
    readAgain(refreshStatus);
  });
  listen<{ challenge_id: string; reason: string }>('remote:pair-ended', (p) => {
    if (pairing.value?.challenge_id !== p.challenge_id) return;
    pairing.value = null;
    onPairEnded();
  });
  listen<AuditRow>('remote:audit-log', (row) => {
    audit.value = withRow(audit.value, row);
  });
  listen<{ device_id: string; name: string }>('remote:device-paired', (p) => {
    pairing.value = null;
    onPaired(p.name);
    readAgain(loadDevices);
  });
  listen('remote:device-revoked', () => readAgain(loadDevices));
  listen('remote:emergency-stopped', () => readAgain(refreshStatus));
}
