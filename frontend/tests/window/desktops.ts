// The desktops an application runs in: an X server (Xvfb) or a Wayland compositor (weston).

import { type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { runSync, spawnOwned, stopChild } from './processes';
import { waitFor } from './waits';

// A desktop session the application runs in: an X server, or a Wayland compositor. Its variables
// put a program on its display; the application's own environment is made from them alone.
export interface Desktop {
  readonly kind: 'x11' | 'wayland';
  readonly env: Record<string, string>;
  stop(): Promise<void>;
}

export class Xvfb implements Desktop {
  readonly kind = 'x11';
  private constructor(
    readonly display: string,
    private child: ChildProcess,
  ) {}

  get env(): Record<string, string> {
    return { DISPLAY: this.display };
  }

  static async start(): Promise<Xvfb> {
    // -noreset: between two applications the server would otherwise reset and refuse for a moment.
    const child = spawnOwned('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    const fd = child.stdio[3]!;
    let text = '';
    fd.on('data', (d: Buffer) => (text += d.toString()));
    // A loaded machine can take a while; a server that never reports is ended, or it would keep
    // the test process alive until the runner's own limit.
    const number = await waitFor('Xvfb to report its display', async () => (text.includes('\n') ? text.trim() : null), 60000).catch((e) => {
      child.kill('SIGKILL');
      throw e;
    });
    return new Xvfb(`:${number}`, child);
  }

  stop(): Promise<void> {
    return stopChild(this.child);
  }
}

// Debian's weston as the Wayland desktop, 1400x900 like the X server. Headless it has no seat (no
// keyboard, pointer or clipboard, as a session before anyone logs in); with a seat it runs as a
// window of a private X server, whose keyboard and pointer it takes as its own, and then offers a
// clipboard that wl-copy and the application share. The application is given no DISPLAY, so
// nothing of it can fall back to X.
export class Weston implements Desktop {
  readonly kind = 'wayland';
  private constructor(
    private child: ChildProcess,
    private socket: string,
    private runtime: string,
    private x: Xvfb | null,
  ) {}

  get env(): Record<string, string> {
    return { WAYLAND_DISPLAY: this.socket, GDK_BACKEND: 'wayland' };
  }

  static async start(opts: { seat?: boolean } = {}): Promise<Weston> {
    const runtime = mkdtempSync(join(tmpdir(), 'tarnlex-weston-'));
    const x = opts.seat ? await Xvfb.start() : null;
    const backend = x ? 'x11-backend.so' : 'headless-backend.so';
    const env: NodeJS.ProcessEnv = { PATH: process.env.PATH, HOME: runtime, XDG_RUNTIME_DIR: runtime, ...(x ? x.env : {}) };
    const child = spawnOwned('weston', [`--backend=${backend}`, '--socket=wayland-0', '--width=1400', '--height=900', '--idle-time=0', '--no-config'], {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let log = '';
    child.stderr!.on('data', (d: Buffer) => (log += d.toString()));
    const socket = join(runtime, 'wayland-0');
    // The shell's panel is up once the compositor has launched its desktop-shell client.
    await waitFor('weston to listen', async () => {
      if (child.exitCode !== null) throw new Error(`weston ended: ${log.slice(-1500)}`);
      return existsSync(socket) && log.includes('launching');
    }, 60000).catch(async (e) => {
      child.kill('SIGKILL');
      await x?.stop();
      throw e;
    });
    // The X server has no window manager to give weston's window the keyboard, and a Wayland
    // client is offered the clipboard only while it has the keyboard.
    if (x) runSync('xdotool', ['search', '--sync', '--classname', 'weston', 'windowfocus'], { env: { ...process.env, ...x.env }, timeout: 30000 });
    return new Weston(child, socket, runtime, x);
  }

  async stop(): Promise<void> {
    await stopChild(this.child);
    await this.x?.stop();
    rmSync(this.runtime, { recursive: true, force: true });
  }
}
