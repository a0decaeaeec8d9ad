// The MCP servers of a chat's Claude Code and their states, asked of the running child when the
// list is opened and again after each toggle or reconnect.
import { signal } from '@preact/signals';

import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';

export interface McpServer {
  name: string;
  status: string;
}

// Servers by chat; absent until asked.
export const mcpServers = signal<Record<string, McpServer[]>>({});

export function serversOf(result: unknown): McpServer[] {
  const list = (result as { mcpServers?: unknown } | null)?.mcpServers;
  if (!Array.isArray(list)) return [];
  return list.flatMap((s) => {
    const r = (s ?? {}) as { name?: unknown; status?: unknown };
    return typeof r.name === 'string' && r.name ? [{ name: r.name, status: typeof r.status === 'string' ? r.status : '' }] : [];
  });
}

export async function loadMcp(key: string): Promise<void> {
  try {
    mcpServers.value = { ...mcpServers.value, [key]: serversOf(await invoke('claude_chat_mcp_status', { sessionKey: key })) };
  } catch (e) {
    report(e);
  }
}

// Claude Code may not answer a toggle or reconnect in time; the user is told, the list is read again.
async function act(key: string, run: () => Promise<{ acknowledged: boolean }>): Promise<void> {
  try {
    if (!(await run()).acknowledged) toast(t('chat.mcp.noAnswer'), 'error');
  } catch (e) {
    report(e);
  }
  await loadMcp(key);
}

export function toggleMcp(key: string, serverName: string, enabled: boolean): Promise<void> {
  return act(key, () => invoke('claude_chat_mcp_toggle', { sessionKey: key, serverName, enabled }));
}

export function reconnectMcp(key: string, serverName: string): Promise<void> {
  return act(key, () => invoke('claude_chat_mcp_reconnect', { sessionKey: key, serverName }));
}
