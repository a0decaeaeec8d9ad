// The local proxies as the core reports them, and the outbound proxy's test answer in the words a
// user reads.
import { signal } from '@preact/signals';

import { coreText } from '../../ipc/core-texts';
import { invoke, type Reply, type ReplyOf } from '../../ipc/invoke';

// The Claude proxy has no upstream (it always goes to the Codex back end), the Codex proxy no model.
export type LocalProxyStatus = ReplyOf<(typeof LOCAL_PROXIES)[LocalProxyId]['status']>;

// Each local proxy's commands; the page shows them side by side.
export const LOCAL_PROXIES = {
  claude: { status: 'get_claude_proxy_status', start: 'start_claude_proxy', stop: 'stop_claude_proxy' },
  chat: { status: 'get_anthropic_chat_proxy_status', start: 'start_anthropic_chat_proxy', stop: 'stop_anthropic_chat_proxy' },
  codex: { status: 'get_codex_proxy_status', start: 'start_codex_proxy', stop: 'stop_codex_proxy' },
} as const;
export type LocalProxyId = keyof typeof LOCAL_PROXIES;

export const proxyStatus = signal<Partial<Record<LocalProxyId, LocalProxyStatus>>>({});

export async function loadProxy(id: LocalProxyId): Promise<void> {
  const status: LocalProxyStatus = await invoke(LOCAL_PROXIES[id].status);
  proxyStatus.value = { ...proxyStatus.value, [id]: status };
}

// The Claude proxy is also the one the Claude-Code-on-Codex switch runs: its card and the switch's
// are read again together.
async function reloadAfter(id: LocalProxyId): Promise<void> {
  await loadProxy(id);
  if (id === 'claude') await loadReuse();
}

export async function startProxy(id: LocalProxyId): Promise<void> {
  await invoke(LOCAL_PROXIES[id].start);
  await reloadAfter(id);
}

export async function stopProxy(id: LocalProxyId): Promise<void> {
  await invoke(LOCAL_PROXIES[id].stop);
  await reloadAfter(id);
}

// The Claude-on-Codex switch as the core reports it.
export type ReuseStatus = Reply<'ClaudeCodexReuseStatus'>;

export const reuseStatus = signal<ReuseStatus | null>(null);

export async function loadReuse(): Promise<void> {
  reuseStatus.value = await invoke('get_claude_codex_reuse_status');
}

// Turns the switch on (with the model, blank for the default) or off; the page shows the answer.
export async function setReuse(on: boolean, model: string): Promise<void> {
  reuseStatus.value = on
    ? await invoke('enable_claude_codex_reuse', { model: model.trim() || null })
    : await invoke('disable_claude_codex_reuse');
  await loadProxy('claude');
}

// test_proxy answers {"origin": "<exit address>"} as text, or a plain sentence when only a
// connectivity check got through: the exit address, or that sentence.
export function readProxyTest(answer: string): { exitIp: string } | { text: string } {
  try {
    const parsed: unknown = JSON.parse(answer);
    if (parsed && typeof parsed === 'object' && typeof (parsed as { origin?: unknown }).origin === 'string') return { exitIp: (parsed as { origin: string }).origin };
  } catch {
    // Not JSON: the sentence itself.
  }
  return { text: coreText(answer) };
}
