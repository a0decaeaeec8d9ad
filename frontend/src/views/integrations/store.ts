// Settings → Integrations: the application's MCP entry in each agent client's configuration, as
// `integration_status` reads it, connected and disconnected one client at a time; and the endpoint
// tunnelled to the remote workspace the switch names.
import { signal } from '@preact/signals';

import { invoke, type Reply } from '../../ipc/invoke';

export type IntegrationStatus = Reply<'IntegrationStatus'>;
export type ClientCheck = IntegrationStatus['checks'][number];
export type ClientKind = ClientCheck['kind'];
export type IntegrationResult = Reply<'IntegrationResult'>;
export type DisconnectResult = Reply<'DisconnectResult'>;
export type SidecarInfo = Reply<'SidecarInfo'>;
export type RemoteMcpSetup = Reply<'RemoteMcpSetup'>;

// Claude Code's two choices; the other clients have none.
export interface ClaudeOptions {
  scope: 'user' | 'project';
  projectPath: string;
  transport: 'stdio' | 'http';
}

// The client names, in the order the core checks them.
export const CLIENT_LABELS: Record<ClientKind, string> = {
  claude_code: 'Claude Code',
  codex: 'Codex',
  cursor: 'Cursor',
  cline: 'Cline',
  zed: 'Zed',
  opencode: 'OpenCode',
  grok: 'Grok',
  kimi: 'Kimi Code',
  codebuddy: 'CodeBuddy',
  pi: 'Pi',
};

export const status = signal<IntegrationStatus | null>(null);
export const sidecar = signal<SidecarInfo | null>(null);
export const busy = signal<ClientKind | 'remote' | null>(null);
export const lastResult = signal<{ kind: ClientKind; text: string } | null>(null);
export const remote = signal<RemoteMcpSetup | null>(null);

export async function loadStatus(): Promise<void> {
  status.value = await invoke('integration_status');
}

export async function loadSidecar(): Promise<void> {
  sidecar.value = await invoke('resolve_sidecar_info');
}

async function run<T>(kind: ClientKind | 'remote', work: () => Promise<T>): Promise<T> {
  busy.value = kind;
  try {
    return await work();
  } finally {
    busy.value = null;
  }
}

export function connect(kind: ClientKind, claude: ClaudeOptions): Promise<IntegrationResult> {
  return run(kind, async () => {
    const result =
      kind === 'claude_code'
        ? await invoke('integrate_claude_code', {
            input: { scope: claude.scope, projectPath: claude.scope === 'project' ? claude.projectPath : null, transport: claude.transport },
          })
        : await invoke(`integrate_${kind}`, { input: {} });
    lastResult.value = { kind, text: result.configPath };
    await loadStatus();
    return result;
  });
}

export function disconnect(kind: ClientKind, claude: ClaudeOptions): Promise<DisconnectResult> {
  return run(kind, async () => {
    const result =
      kind === 'claude_code'
        ? await invoke('disconnect_claude_code', {
            input: { scope: claude.scope, projectPath: claude.scope === 'project' ? claude.projectPath : null },
          })
        : await invoke(`disconnect_${kind}`, { input: {} });
    lastResult.value = { kind, text: result.configPath };
    await loadStatus();
    return result;
  });
}

export function ensureRemote(workspaceId: string): Promise<RemoteMcpSetup> {
  return run('remote', async () => (remote.value = await invoke('ensure_remote_mcp', { workspaceId })));
}

export function revokeRemote(workspaceId: string): Promise<void> {
  return run('remote', async () => {
    await invoke('revoke_remote_mcp', { workspaceId });
    remote.value = null;
  });
}
