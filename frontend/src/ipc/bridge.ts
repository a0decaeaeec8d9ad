// The page's only way to the core: invoke(name, args) over ipc://localhost/<name>, and named
// events the shell delivers through window.__TARNLEX_EVENT__. Every rejection becomes a
// CommandRejected carrying the core's own text.
import { t } from '../i18n';

export type Args = Record<string, unknown>;
// A raw byte body travels without a type (the core sees it as bytes); JSON goes as text/plain.
// Both are simple requests, so no preflight precedes a call.
export type Body = string | Uint8Array;
export type Fetcher = (url: string, init: { method: string; body: Body }) => Promise<Response>;

// The text a user should read for a rejection value: a plain message string, or the message of
// a CommandError record that some commands send as JSON text.
export function rejectionText(value: unknown): string {
  if (typeof value === 'string') {
    const trimmed = value.trim();
    if (trimmed.startsWith('{')) {
      try {
        const parsed = JSON.parse(trimmed) as { message?: unknown };
        if (parsed && typeof parsed.message === 'string') return parsed.message;
      } catch {
        // Not JSON after all: the string is the message.
      }
    }
    return value;
  }
  if (value && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string')
    return (value as { message: string }).message;
  return JSON.stringify(value);
}

export class CommandRejected extends Error {
  constructor(
    readonly command: string,
    readonly value: unknown,
  ) {
    super(rejectionText(value));
    this.name = 'CommandRejected';
  }
}

export interface Bridge {
  invoke<T>(name: string, args?: Args): Promise<T>;
  invokeBytes(name: string, args?: Args): Promise<Uint8Array>;
  // The page-level form (window.tarnlex.invoke): raw byte arguments allowed, and a rejection is
  // the core's value itself rather than a CommandRejected.
  raw(name: string, args?: Args | Uint8Array): Promise<unknown>;
}

export function createBridge(fetcher: Fetcher): Bridge {
  async function call(name: string, args: Args | Uint8Array | undefined): Promise<Response> {
    let res: Response;
    try {
      res = await fetcher('ipc://localhost/' + encodeURIComponent(name), {
        method: 'POST',
        body: args instanceof Uint8Array ? args : JSON.stringify(args ?? {}),
      });
    } catch (e) {
      throw new CommandRejected(name, t('ipc.undelivered', { name, error: e instanceof Error ? e.message : String(e) }));
    }
    if (res.ok) return res;
    const text = await res.text();
    let value: unknown = text;
    try {
      value = JSON.parse(text);
    } catch {
      // A body that is not JSON is the message itself.
    }
    throw new CommandRejected(name, value);
  }
  async function decode(res: Response): Promise<unknown> {
    if ((res.headers.get('Content-Type') ?? '').startsWith('application/octet-stream'))
      return new Uint8Array(await res.arrayBuffer());
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  }
  return {
    async invoke<T>(name: string, args?: Args): Promise<T> {
      return (await decode(await call(name, args))) as T;
    },
    async invokeBytes(name: string, args?: Args): Promise<Uint8Array> {
      const res = await call(name, args);
      return new Uint8Array(await res.arrayBuffer());
    },
    async raw(name: string, args?: Args | Uint8Array): Promise<unknown> {
      try {
        return await decode(await call(name, args));
      } catch (e) {
        throw e instanceof CommandRejected ? e.value : e;
      }
    },
  };
}

export type EventHandler<P> = (payload: P) => void;

// Listeners by event name; the shell calls receive() for every event it sends to this window.
export class EventHub {
  private listeners = new Map<string, Set<EventHandler<unknown>>>();

  listen<P>(event: string, fn: EventHandler<P>): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(fn as EventHandler<unknown>);
    return () => set!.delete(fn as EventHandler<unknown>);
  }

  receive(event: string, payload: unknown, onError: (e: unknown) => void): void {
    for (const fn of [...(this.listeners.get(event) ?? [])]) {
      try {
        fn(payload);
      } catch (e) {
        onError(e);
      }
    }
  }
}
