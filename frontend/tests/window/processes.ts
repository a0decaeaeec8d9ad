// Child processes of the tests: run with a bound, their exits, their descendants and listeners,
// and ended by their ids.

import { execFile, execFileSync, spawn, type ChildProcess, type ExecFileSyncOptions, type SpawnOptions } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { promisify } from 'node:util';

import { machineLoad } from './machine';

export const execFileAsync = promisify(execFile);

// A child process run to its end, as execFileSync does, within a bound: one that hangs fails the
// scenario with its command line and the machine's load instead of holding the whole file.
const CHILD_MS = 120000;

export function runSync(file: string, args: string[], opts: ExecFileSyncOptions = {}): string {
  const timeout = opts.timeout ?? CHILD_MS;
  try {
    return execFileSync(file, args, { encoding: 'utf8', ...opts, timeout }).toString();
  } catch (e) {
    const err = e as Error & { code?: string; signal?: string };
    if (err.code === 'ETIMEDOUT' || err.signal === 'SIGTERM')
      err.message = `${file} ${args.join(' ')}: no end in ${timeout / 1000} s\n${machineLoad()}\n${err.message}`;
    throw err;
  }
}

// A port the system hands out for port 0 lies in the range it also gives outgoing connections,
// so on a busy machine another test's connection may hold it by the time the application binds
// it: the port is picked below that range, where only explicit binds go, and checked free.
export async function freePort(): Promise<number> {
  const ephemeralLow = (() => {
    try {
      return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
    } catch {
      return 32768;
    }
  })();
  const low = 20000;
  for (let attempt = 0; attempt < 64 && ephemeralLow - low > 1000; attempt++) {
    const port = low + Math.floor(Math.random() * (ephemeralLow - low));
    if (await takesPort(port)) return port;
  }
  return takesPort(0);
}

// Listens on the port (0: one the system picks) and closes again: the port, or 0 if it was taken.
function takesPort(port: number): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', (e: NodeJS.ErrnoException) => (e.code === 'EADDRINUSE' || e.code === 'EACCES' ? resolve(0) : reject(e)));
    server.listen(port, '127.0.0.1', () => {
      const bound = (server.address() as { port: number }).port;
      server.close(() => resolve(bound));
    });
  });
}

// A child's exit code once it exits, within a bound that fails with what it was and the load.
export function exitOf(child: ChildProcess, what: string, timeoutMs = CHILD_MS): Promise<number | null> {
  return new Promise((resolve, reject) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
    const bound = setTimeout(() => reject(new Error(`${what} (pid ${child.pid}) did not exit in ${timeoutMs / 1000} s\n${machineLoad()}`)), timeoutMs);
    child.once('exit', (code) => {
      clearTimeout(bound);
      resolve(code);
    });
  });
}

// The processes below pid (the application, its web processes and terminals), deepest last.
// Children are listed per thread: a terminal forked by a worker thread is not the main thread's.
// A thread that ends between the listing and the read (an idle pool thread) takes only its own
// children's line along, not those of the threads still there.
export function descendantsOf(pid: number): number[] {
  let tids: string[];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  const children: number[] = [];
  for (const tid of tids) {
    try {
      children.push(...readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number));
    } catch {
      // the thread ended meanwhile
    }
  }
  return children.flatMap((c) => [c, ...descendantsOf(c)]);
}

// A process's name as the kernel keeps it (at most 15 characters: WebKitWebProces), or '' once it
// is gone.
export function processName(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// Where a link points, or null when it cannot be read (a process gone, or not ours).
export function readlinkOr(path: string): string | null {
  try {
    return readlinkSync(path);
  } catch {
    return null;
  }
}

// Whether process pid itself holds the socket listening on the loopback port: a port found free
// may be taken by another test's driver before ours binds it, and that driver then answers ours.
export function listensOn(pid: number, port: number): boolean {
  const wanted = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const inodes = new Set<string>();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[1]!.endsWith(wanted) && f[3] === '0A') inodes.add(f[9]!);
    }
  }
  if (inodes.size === 0) return false;
  let fds: string[] = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    const link = readlinkOr(`/proc/${pid}/fd/${fd}`);
    return link !== null && inodes.has(link.slice('socket:['.length, -1));
  });
}

export function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
  } catch {
    return false;
  }
}

// Ends a child: SIGTERM, SIGKILL after 3 s, and a failure naming it if even that does not end it
// (a process stuck in the kernel) rather than a wait without end.
const KILL_GRACE_MS = 3000;

const EXIT_MS = 30000;

export function stopChild(child: ChildProcess | null): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), KILL_GRACE_MS);
    const fail = setTimeout(
      () => reject(new Error(`${child.spawnfile} (pid ${child.pid}) did not exit in ${EXIT_MS / 1000} s of SIGTERM and SIGKILL\n${machineLoad()}`)),
      EXIT_MS,
    );
    child.once('exit', () => {
      clearTimeout(kill);
      clearTimeout(fail);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// A server or driver the test starts dies with the test process: a run ended by the runner's own
// limit (SIGKILL, no clean-up) otherwise left its Xvfb, driver and application running, and they
// starved the tests after it. The application ends with its X server.
export function spawnOwned(command: string, args: string[], options: SpawnOptions): ChildProcess {
  return spawn('setpriv', ['--pdeathsig', 'KILL', '--', command, ...args], options);
}
