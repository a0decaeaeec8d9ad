// The typed entry every view uses: invoke(name, args) checked against the generated command
// table, listen(event, fn), and the one bridge the page shares.
import { createBridge, EventHub, type Bridge, type Poster } from './bridge';
import type { CommandArgs, CommandName } from './commands.gen';
import type { CommandReplies, ReplyRecords } from './replies.gen';

// A command that answers a listed record of the core has its answer's type generated from the
// record's field list (replies.gen.ts): the page names no type for it, so a key the page reads
// that the core does not send fails the type check.
export type TypedCommand = keyof CommandReplies & CommandName;
type UntypedCommand = Exclude<CommandName, TypedCommand>;
export type ReplyOf<N extends TypedCommand> = CommandReplies[N];
export type Reply<R extends keyof ReplyRecords> = ReplyRecords[R];

type ArgsOf<N extends CommandName> = CommandArgs[N];
// Commands without arguments may be called with none.
type Rest<N extends CommandName> = keyof ArgsOf<N> extends never ? [args?: ArgsOf<N>] : [args: ArgsOf<N>];

export const events = new EventHub();
// The shell's message handler where the page has it (every window of the application), else
// fetch alone.
const handler = (globalThis as { webkit?: { messageHandlers?: { tarnlexIpc?: { postMessage: Poster } } } }).webkit
  ?.messageHandlers?.tarnlexIpc;
let bridge: Bridge = createBridge(
  (url, init) => fetch(url, init as RequestInit),
  handler ? (message) => handler.postMessage(message) : undefined,
);

// Tests put a fake fetch behind the same functions the views call.
export function useBridge(b: Bridge): void {
  bridge = b;
}
export function currentBridge(): Bridge {
  return bridge;
}

export function invoke<N extends TypedCommand>(name: N, ...args: Rest<N>): Promise<CommandReplies[N]>;
export function invoke<T, N extends UntypedCommand = UntypedCommand>(name: N, ...args: Rest<N>): Promise<T>;
export function invoke(name: CommandName, ...args: [args?: unknown]): Promise<unknown> {
  return bridge.invoke(name, (args[0] ?? {}) as Record<string, unknown>);
}

// The commands that answer raw bytes (terminal output): read by fetch, which carries them as they are.
export type BytesCommand = { [N in TypedCommand]: CommandReplies[N] extends Uint8Array ? N : never }[TypedCommand];
export function invokeBytes<N extends BytesCommand>(name: N, ...args: Rest<N>): Promise<Uint8Array> {
  return bridge.invokeBytes(name, (args[0] ?? {}) as Record<string, unknown>);
}

// Commands of the desktop shell itself, not in the core's table.
export type ShellCommand =
  | 'plugin:app|name'
  | 'plugin:app|version'
  | 'plugin:process|exit'
  | 'plugin:event|emit'
  | 'plugin:opener|open_url'
  | 'plugin:opener|open_path'
  | 'plugin:opener|reveal_item_in_dir'
  | 'plugin:updater|check'
  | 'plugin:resources|close'
  | 'plugin:event|emit';
export function invokeShell<T>(name: ShellCommand, args: Record<string, unknown> = {}): Promise<T> {
  return bridge.invoke<T>(name, args);
}

// The shell's window operations and a page's events: the desktop pet's window and its messages.
export type WindowCommand =
  | 'plugin:event|emit'
  | 'plugin:webview|create_webview_window'
  | 'plugin:window|destroy'
  | 'plugin:window|set_focus'
  | 'plugin:window|set_size'
  | 'plugin:window|set_ignore_cursor_events'
  | 'plugin:window|start_dragging'
  | 'plugin:window|outer_position'
  | 'plugin:window|inner_size'
  | 'plugin:window|scale_factor'
  | 'plugin:window|current_monitor'
  | 'plugin:window|is_visible';
export function invokeWindow<T>(name: WindowCommand, args: Record<string, unknown> = {}): Promise<T> {
  return bridge.invoke<T>(name, args);
}

export function listen<P>(event: string, fn: (payload: P) => void): () => void {
  return events.listen<P>(event, fn);
}
