// What a chat shows, made from the items of `claude-stream:batch`: the user's messages, the
// reply streamed and then replaced by the whole message, tool calls and their results, and
// notices for lines that are not events. Pure, so it can be tested without a window.

export type ChatEntry =
  | { kind: 'user'; text: string; attached?: string[] }
  | { kind: 'assistant'; text: string; streaming: boolean }
  | { kind: 'tool_use'; id: string; name: string; input: string }
  | { kind: 'tool_result'; toolUseId: string; text: string; isError: boolean }
  | { kind: 'notice'; text: string }
  // Claude Code answered that no one is signed in: said once, with where to sign in.
  | { kind: 'signedOut' };

// Claude Code's own words when it has no login ("Not logged in · Please run /login").
const SIGNED_OUT = /not logged in|please run \/login/i;

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);

function resultText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((b) => str(obj(b)?.text) ?? '').join('');
  return '';
}

function dropStreaming(list: ChatEntry[]): void {
  while (list.length) {
    const last = list[list.length - 1];
    if (last.kind === 'assistant' && last.streaming) list.pop();
    else break;
  }
}

function applyEvent(list: ChatEntry[], ev: Obj): void {
  const type = str(ev.type);
  if (type === 'stream_event') {
    const inner = obj(ev.event);
    const delta = obj(inner?.delta);
    if (str(inner?.type) !== 'content_block_delta' || str(delta?.type) !== 'text_delta') return;
    const text = str(delta?.text) ?? '';
    const last = list[list.length - 1];
    if (last && last.kind === 'assistant' && last.streaming) list[list.length - 1] = { ...last, text: last.text + text };
    else list.push({ kind: 'assistant', text, streaming: true });
    return;
  }
  const content = obj(ev.message)?.content;
  if (type === 'assistant' && Array.isArray(content)) {
    dropStreaming(list);
    for (const raw of content) {
      const b = obj(raw);
      if (!b) continue;
      if (b.type === 'text' && str(b.text)) list.push({ kind: 'assistant', text: str(b.text)!, streaming: false });
      if (b.type === 'tool_use') list.push({ kind: 'tool_use', id: str(b.id) ?? '', name: str(b.name) ?? '', input: JSON.stringify(b.input ?? {}, null, 2) });
    }
    return;
  }
  if (type === 'user' && Array.isArray(content)) {
    for (const raw of content) {
      const b = obj(raw);
      if (b?.type === 'tool_result') list.push({ kind: 'tool_result', toolUseId: str(b.tool_use_id) ?? '', text: resultText(b.content), isError: b.is_error === true });
    }
    return;
  }
  if (type === 'result') {
    // A turn that ended early keeps what was streamed, no longer marked as streaming.
    for (let i = list.length - 1; i >= 0; i--) {
      const e = list[i];
      if (e.kind === 'assistant' && e.streaming) list[i] = { ...e, streaming: false };
      if (e.kind === 'user') break;
    }
    const said = ev.is_error === true ? str(ev.result) : null;
    if (!said) return;
    // Claude Code says its error as a message of its own first: the turn's text is not repeated.
    const last = list[list.length - 1];
    const repeated = last?.kind === 'assistant' && last.text.trim() === said.trim();
    if (SIGNED_OUT.test(said)) {
      if (repeated) list.pop();
      if (list[list.length - 1]?.kind !== 'signedOut') list.push({ kind: 'signedOut' });
    } else if (!repeated) list.push({ kind: 'notice', text: said });
  }
}

// The entries after one batch's items, in order (a new array; the old one is not changed).
export function applyItems(entries: readonly ChatEntry[], items: unknown[]): ChatEntry[] {
  const list = [...entries];
  for (const raw of items) {
    const item = obj(raw);
    if (!item) continue;
    switch (item.kind) {
      case 'event': {
        const ev = obj(item.event);
        if (ev) applyEvent(list, ev);
        break;
      }
      case 'raw':
        list.push({ kind: 'notice', text: str(item.line) ?? '' });
        break;
      case 'oversized':
        list.push({ kind: 'notice', text: `[${String(item.bytes)} bytes]` });
        break;
      case 'ioError':
        list.push({ kind: 'notice', text: str(item.message) ?? '' });
        break;
      default:
        break;  // standard error lines go to the exit record, not the conversation
    }
  }
  return list;
}
