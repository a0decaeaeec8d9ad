import type { Reply } from '../../ipc/invoke';
// The remote hosts view's reply types and its pure logic: the host form's checks, paths on the
// host, and the transfers as their progress events describe them.

export type RemoteHost = Reply<'RemoteHost'>;

export type ToolFound = Reply<'RemoteToolDetection'>;

export type EnvReport = Reply<'RemoteEnvReport'>;

export interface SftpEntry {
  name: string;
  path: string;
  isDir: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number | null;
  permissions: string | null; // "drwxr-xr-x"
}

export type SftpListing = Reply<'SftpListing'>;

export interface TransferProgress {
  id: number;
  kind: 'download' | 'upload';
  name: string;
  transferred: number;
  total: number;
  status: 'running' | 'done' | 'cancelled' | 'error';
  error: string | null;
  target: string;
}

export interface HostDraft {
  alias: string;
  hostname: string;
  port: string;
  username: string;
  authMethod: 'key' | 'password' | 'agent';
  privateKeyPath: string;
  proxyMode: 'direct' | 'local' | 'url';
  proxyUrl: string;
}

export const emptyDraft = (): HostDraft => ({ alias: '', hostname: '', port: '22', username: '', authMethod: 'key', privateKeyPath: '', proxyMode: 'direct', proxyUrl: '' });

// A saved host as the form shows it for an edit.
export function draftOf(h: RemoteHost): HostDraft {
  const authMethod: HostDraft['authMethod'] = h.auth_method === 'password' ? 'password' : h.auth_method === 'agent' ? 'agent' : 'key';
  const proxyMode = h.use_local_proxy ? 'local' : h.proxy_url ? 'url' : 'direct';
  return { alias: h.alias, hostname: h.hostname, port: String(h.port), username: h.username, authMethod, privateKeyPath: h.private_key_path ?? '', proxyMode, proxyUrl: h.proxy_url ?? '' };
}

// What saving an edit does besides the fields, as the core does it: a new address or port clears
// the pinned key (the next connect asks again); any change of where or how it connects ends the
// connection and forgets remembered secrets.
export function editEffects(h: RemoteHost, d: HostDraft): { clearsPin: boolean; reconnects: boolean } {
  const clearsPin = d.hostname.trim() !== h.hostname || Number(d.port) !== h.port;
  const keyPath = d.authMethod === 'key' ? d.privateKeyPath.trim() : null;
  const reconnects = clearsPin || d.username.trim() !== h.username || d.authMethod !== h.auth_method || keyPath !== h.private_key_path;
  return { clearsPin, reconnects };
}

export type DraftErrors = Partial<Record<keyof HostDraft, 'required' | 'port' | 'absolute'>>;

// What the form refuses before the core sees it; the core's own refusals are shown as they come.
export function checkDraft(d: HostDraft): DraftErrors {
  const e: DraftErrors = {};
  if (!d.alias.trim()) e.alias = 'required';
  if (!d.hostname.trim()) e.hostname = 'required';
  if (!d.username.trim()) e.username = 'required';
  const port = Number(d.port);
  if (!/^\d+$/.test(d.port.trim()) || port < 1 || port > 65535) e.port = 'port';
  // The key is a file of this machine: "~/" is this machine's home, as the field's own example shows.
  if (d.authMethod === 'key' && !/^(\/|~\/)/.test(d.privateKeyPath.trim())) e.privateKeyPath = d.privateKeyPath.trim() ? 'absolute' : 'required';
  if (d.proxyMode === 'url' && !d.proxyUrl.trim()) e.proxyUrl = 'required';
  return e;
}

// The folder a path lies in, on the host ("/" for a top-level entry).
export function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
}

// Folders first, then by name as a user reads them.
export function sortEntries(entries: SftpEntry[]): SftpEntry[] {
  return [...entries].sort((a, b) => Number(b.isDir) - Number(a.isDir) || a.name.localeCompare(b.name, undefined, { numeric: true }));
}

// What the Files tab shows of one host: the folder last asked for, whether that ask is running or
// failed, and the last listing that came, kept in view meanwhile.
export interface FolderState {
  hostId: string;
  asked: string;
  listing: SftpListing | null;
  loading: boolean;
  error: string | null;
}

// Folder listings in the order the user asks for them: the answer to an older ask (a slow folder,
// another host) is dropped when it comes late, and a failure is kept beside the last listing
// rather than lost.
export class FolderAsks {
  private last = 0;
  constructor(
    private readonly shown: { value: FolderState | null },
    private readonly list: (hostId: string, path: string) => Promise<SftpListing>,
    private readonly text: (e: unknown) => string,
  ) {}

  async open(hostId: string, path: string): Promise<void> {
    const ask = ++this.last;
    const before = this.shown.value?.hostId === hostId ? this.shown.value.listing : null;
    this.shown.value = { hostId, asked: path, listing: before, loading: true, error: null };
    try {
      const l = await this.list(hostId, path);
      if (ask === this.last) this.shown.value = { hostId, asked: l.cwd, listing: { ...l, entries: sortEntries(l.entries) }, loading: false, error: null };
    } catch (e) {
      if (ask === this.last) this.shown.value = { hostId, asked: path, listing: before, loading: false, error: this.text(e) };
    }
  }
}

// The octal mode of "drwxr-xr-x" ("755"), for the chmod field; empty when unknown.
export function modeOctal(text: string | null): string {
  const bits = (text ?? '').slice(-9);
  if (!/^[r-][w-][xsStT-][r-][w-][xsStT-][r-][w-][xtT-]$/.test(bits)) return '';
  let n = 0;
  for (const c of bits) n = n * 2 + (c === '-' || c === 'S' || c === 'T' ? 0 : 1);
  return n.toString(8);
}

// The transfers by id, each at its latest event; a finished one keeps its last state.
export function applyProgress(list: TransferProgress[], p: TransferProgress): TransferProgress[] {
  const at = list.findIndex((x) => x.id === p.id);
  if (at < 0) return [...list, p];
  const next = [...list];
  next[at] = p;
  return next;
}

export function fraction(p: TransferProgress): number | null {
  return p.total > 0 ? Math.min(1, p.transferred / p.total) : null;
}
