// A transcript as the viewer shows it, whichever tool wrote it: messages made of blocks (text,
// thinking, tool calls and results, images), the /clear boundaries, and finding text in it.

export type Block =
  | { kind: 'text'; text: string }
  | { kind: 'thinking'; text: string }
  | { kind: 'toolUse'; id: string; name: string; input: unknown }
  | { kind: 'toolResult'; toolUseId: string; text: string; isError: boolean }
  | { kind: 'image'; path: string; mediaType: string };

export interface ViewMessage {
  role: string;
  timestamp: string | null;
  blocks: Block[];
}

// Claude Code's chat-history form (read_chat_history_blocks).
export interface ChatHistoryMessage {
  role: string;
  timestamp: string | null;
  blocks: ({ type: 'text' | 'thinking'; text: string } | { type: 'toolUse'; id: string; name: string; input: unknown } | { type: 'toolResult'; toolUseId: string; text: string; isError: boolean })[];
  parts?: ({ kind: 'text'; text: string } | { kind: 'image'; path: string; media_type: string })[];
}

// The other tools' form (read_provider_messages).
export interface CliMessage {
  role: string;
  content: string;
  timestamp: string | null;
}

// Where the transcript was cleared or compacted, as the core marks it.
export const CLEARED_MARKER = '── 对话已清空 /clear ──';

export function fromChatHistory(list: readonly ChatHistoryMessage[]): ViewMessage[] {
  return list.map((m) => {
    const blocks: Block[] = m.blocks.map((b) => {
      if (b.type === 'toolUse') return { kind: 'toolUse', id: b.id, name: b.name, input: b.input };
      if (b.type === 'toolResult') return { kind: 'toolResult', toolUseId: b.toolUseId, text: b.text, isError: b.isError };
      return { kind: b.type, text: b.text };
    });
    for (const p of m.parts ?? []) if (p.kind === 'image') blocks.push({ kind: 'image', path: p.path, mediaType: p.media_type });
    return { role: m.role, timestamp: m.timestamp, blocks };
  });
}

export function fromCli(list: readonly CliMessage[]): ViewMessage[] {
  return list.map((m) => ({ role: m.role, timestamp: m.timestamp, blocks: [{ kind: 'text', text: m.content }] }));
}

// The searchable text of a message: what it says, its thinking and its tools' inputs and results.
export function messageText(m: ViewMessage): string {
  return m.blocks
    .map((b) => (b.kind === 'text' || b.kind === 'thinking' || b.kind === 'toolResult' ? b.text : b.kind === 'toolUse' ? `${b.name} ${JSON.stringify(b.input)}` : ''))
    .join('\n');
}

// Indexes of the messages holding `query` (case-folded), in order.
export function findMessages(messages: readonly ViewMessage[], query: string): number[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const out: number[] = [];
  messages.forEach((m, i) => {
    if (messageText(m).toLowerCase().includes(q)) out.push(i);
  });
  return out;
}

// Indexes of the /clear boundaries, so the viewer can step from one part of the chain to the next.
export function clearBoundaries(messages: readonly ViewMessage[]): number[] {
  const out: number[] = [];
  messages.forEach((m, i) => {
    if (m.blocks.some((b) => b.kind === 'text' && b.text.includes(CLEARED_MARKER))) out.push(i);
  });
  return out;
}

// The message a prompt of the jump list starts: the first user message with that text.
export function promptIndex(messages: readonly ViewMessage[], prompt: string): number {
  const want = prompt.trim().slice(0, 200);
  return messages.findIndex((m) => (m.role === 'human' || m.role === 'user') && messageText(m).trim().startsWith(want));
}
