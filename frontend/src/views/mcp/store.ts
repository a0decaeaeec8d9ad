// The local MCP endpoint as the settings page shows it: its address and health (refreshed live
// by `mcp-health-changed`) and the named tokens. A new token's plain text is kept here only until
// the user dismisses it; the core never shows it again.
import { signal } from '@preact/signals';

import { invoke, listen, type Reply } from '../../ipc/invoke';

export type McpEndpointInfo = Reply<'EndpointInfo'>;

export type McpTokenInfo = Reply<'McpTokenInfo'>;

export type CreatedMcpToken = Reply<'CreatedMcpToken'>;

export interface McpHealth {
  serving: boolean;
  probeFailures: number;
  lastProbeError: string | null;
}

export type McpSelfCheck = Reply<'SelfCheckReport'>;

export const endpoint = signal<McpEndpointInfo | null>(null);
export const check = signal<McpSelfCheck | null>(null);
export const checking = signal(false);
export const tokens = signal<McpTokenInfo[] | null>(null);
export const created = signal<CreatedMcpToken | null>(null);

// The health event carries three fields; the rest of the record stays as last read.
export function withHealth(info: McpEndpointInfo, health: McpHealth): McpEndpointInfo {
  return { ...info, serving: health.serving, probeFailures: health.probeFailures, lastProbeError: health.lastProbeError };
}

// "local, remote:h1" → ["local", "remote:h1"]; blanks and repeats go, nothing left is no limit.
export function parseScope(text: string): string[] | null {
  const ids = [...new Set(text.split(/[,\s]+/).map((s) => s.trim()).filter(Boolean))];
  return ids.length ? ids : null;
}

// Who can reach the endpoint, as the page tells it: where it listens, whether that address is
// this computer's loopback only, and which tokens let a caller in on which route. The rules are
// the core's: the install token and unscoped named tokens use both routes; a token limited to
// workspaces is refused on /mcp unless all its workspaces are remote hosts (their SSH tunnels),
// and always works through tarnlex-mcp (/mcp-rpc) within its workspaces.
export interface Exposure {
  address: string | null;
  loopbackOnly: boolean;
  fullAccess: string[];
  tunnels: { name: string; hosts: string[] }[];
  bridgeOnly: { name: string; workspaces: string[] }[];
}

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

export function exposure(info: McpEndpointInfo, list: McpTokenInfo[]): Exposure {
  let address: string | null = null;
  let loopbackOnly = true;
  if (info.rpcUrl) {
    const url = new URL(info.rpcUrl);
    address = url.host;
    loopbackOnly = LOOPBACK_HOSTS.has(url.hostname);
  }
  const out: Exposure = { address, loopbackOnly, fullAccess: [], tunnels: [], bridgeOnly: [] };
  for (const token of list) {
    if (token.revoked) continue;
    const scope = token.scopeWorkspaceIds;
    if (!scope) out.fullAccess.push(token.name);
    else if (scope.length > 0 && scope.every((id) => id.startsWith('remote:')))
      out.tunnels.push({ name: token.name, hosts: scope.map((id) => id.slice('remote:'.length)) });
    else out.bridgeOnly.push({ name: token.name, workspaces: scope });
  }
  return out;
}

export async function loadEndpoint(): Promise<void> {
  endpoint.value = await invoke('mcp_endpoint_info');
}

export async function loadTokens(): Promise<void> {
  tokens.value = await invoke('list_mcp_tokens');
}

export async function createToken(name: string, scopeText: string): Promise<void> {
  const scopeWorkspaceIds = parseScope(scopeText);
  created.value = await invoke('create_mcp_token', { name, scopeWorkspaceIds });
  await loadTokens();
}

export async function deleteToken(id: string): Promise<void> {
  await invoke('delete_mcp_token', { id });
  if (created.value?.id === id) created.value = null;
  await loadTokens();
}

// The self-check calls this process's own endpoint; it takes up to about 20 s when nothing answers.
export async function runCheck(): Promise<void> {
  checking.value = true;
  try {
    check.value = await invoke('mcp_probe');
  } finally {
    checking.value = false;
  }
}

let unlisten: (() => void) | null = null;
// Listens once for the page's whole life: the status bar of the page is right whenever it shows.
export function followHealth(): void {
  if (unlisten) return;
  unlisten = listen<McpHealth>('mcp-health-changed', (health) => {
    if (endpoint.value) endpoint.value = withHealth(endpoint.value, health);
  });
}
