// A transcript as the viewer shows it, whichever tool wrote it: messages made of blocks (text,
// thinking, tool calls and results, images). The core answers every tool's messages in Claude
// Code's chat-history form; finding text and the /clear marks are the core's work, since the
// page holds only the messages in view.
import type { Reply } from '../../ipc/invoke';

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

// The chat-history form (read_transcript_page), typed from the core's record.
export type ChatHistoryMessage = Reply<'ChatHistoryMessage'>;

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
