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

// The shell's message handler: a call posted as [name, JSON text], answered as [status, content
// type, text] as a fetch's response would be, bytes in base64. One message each way, where a
// fetch costs a request, a response stream and its reads. Byte arguments, and the commands read
// as bytes (terminal output), still go by fetch, which carries bytes as they are.
export type Poster = (message: [string, string]) => Promise<[number, string, string]>;

function base64Bytes(text: string): Uint8Array {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

// What the core answered, however it came.
interface Answer {
  ok: boolean;
  body: string | Uint8Array;
}

export function createBridge(fetcher: Fetcher, poster?: Poster): Bridge {
  async function send(name: string, args: Args | Uint8Array | undefined, bytes: boolean): Promise<Answer> {
    if (poster && !bytes && !(args instanceof Uint8Array)) {
      const [status, type, text] = await poster([name, JSON.stringify(args ?? {})]);
      const ok = status >= 200 && status < 300;
      return { ok, body: ok && type.startsWith('application/octet-stream') ? base64Bytes(text) : text };
    }
    const res = await fetcher('ipc://localhost/' + encodeURIComponent(name), {
      method: 'POST',
      body: args instanceof Uint8Array ? args : JSON.stringify(args ?? {}),
    });
    const binary = res.ok && (res.headers.get('Content-Type') ?? '').startsWith('application/octet-stream');
    return { ok: res.ok, body: binary ? new Uint8Array(await res.arrayBuffer()) : await res.text() };
  }
  async function call(name: string, args: Args | Uint8Array | undefined, bytes = false): Promise<string | Uint8Array> {
    let answer: Answer;
    try {
      answer = await send(name, args, bytes);
    } catch (e) {
      throw new CommandRejected(name, t('ipc.undelivered', { name, error: e instanceof Error ? e.message : String(e) }));
    }
    if (answer.ok) return answer.body;
    const text = typeof answer.body === 'string' ? answer.body : new TextDecoder().decode(answer.body);
    let value: unknown = text;
    try {
      value = JSON.parse(text);
    } catch {
      // A body that is not JSON is the message itself.
    }
    throw new CommandRejected(name, value);
  }
  function decode(body: string | Uint8Array): unknown {
    if (body instanceof Uint8Array) return body;
    return body ? JSON.parse(body) : null;
  }
  return {
    async invoke<T>(name: string, args?: Args): Promise<T> {
      return decode(await call(name, args)) as T;
    },
    async invokeBytes(name: string, args?: Args): Promise<Uint8Array> {
      const body = await call(name, args, true);
      return body instanceof Uint8Array ? body : new TextEncoder().encode(body);
    },
    async raw(name: string, args?: Args | Uint8Array): Promise<unknown> {
      try {
        return decode(await call(name, args));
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
