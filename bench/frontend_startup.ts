// Start-up and memory of the application under Xvfb, each beside WebKitGTK's own MiniBrowser in
// the same X server and run:
//  - exec to the first command the page has answered (the start-up log's line), against
//    MiniBrowser's exec to the first HTTP request of its page; rounds alternate, medians;
//  - proportional set size (PSS, /proc/<pid>/smaps_rollup) of the application and its web
//    processes with the workbench and one shell terminal, the pet shown and then closed, against
//    MiniBrowser on a blank page; then what each of twenty more idle shell tabs adds;
//  - the memory each side would have alone: the physical pages its processes map, each counted
//    once, so that other programs mapping the same libraries meanwhile do not move it; and where
//    those pages lie, by process and by kind of mapping.
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readlinkSync, readSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { alive, App, appEnv, BIN_DIR, descendantsOf, processName, skipReason, spawnOwned, stopChild, waitFor, Xvfb } from '../frontend/tests/window/harness';

const ROUNDS = Number(process.env.TARNLEX_BENCH_ROUNDS ?? 5);
// Long enough for the start's own work (first paints, the tool scan) to be over.
const SETTLE_MS = Number(process.env.TARNLEX_BENCH_SETTLE_MS ?? 8000);
const START_MS = 120000;
// Idle shell tabs opened after the pet is closed, for what each costs.
const TABS = Number(process.env.TARNLEX_BENCH_TABS ?? 20);
// An idle application has settled once its processes' anonymous memory moved by less than this
// over STEADY_SAMPLES readings a second apart (at most STEADY_MS after SETTLE_MS): the freed pages
// the allocators return lazily are back by then. Anonymous memory only: the private part of the
// libraries' pages moves whenever another program maps or unmaps them.
const STEADY_KIB = 256;
const STEADY_SAMPLES = 5;
const STEADY_MS = 60000;
// TARNLEX_BENCH_NO_GPU=1 measures the memory with the application's own "disable GPU" switch on.
const NO_GPU = process.env.TARNLEX_BENCH_NO_GPU === '1';
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
// The start-up log's line for the first command the page has answered, with its time stamp.
const ANSWERED = /^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})\] 前端首个命令已应答/m;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? 0;
}

function row(name: string, value: string, extra = ''): void {
  console.log(`${name.padEnd(56)} ${value} ${extra}`);
}
const ms = (v: number) => `${v.toFixed(0).padStart(7)} ms`;
const mib = (kib: number) => `${(kib / 1024).toFixed(1).padStart(7)} MiB`;
const ratio = (a: number, b: number) => `${(a / Math.max(b, 1e-9)).toFixed(2).padStart(7)} x`;

function threadsOf(pid: number): number {
  try {
    return Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// PSS and the private part of it (pages no other process maps), in KiB: PSS moves with whatever
// else on the machine maps the same libraries, the private part does not; and the anonymous
// memory (heaps, stacks), which no other program's mappings move.
function memKib(pid: number): { pss: number; priv: number; anon: number } {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
    return { pss: field('Pss'), priv: field('Private_Clean') + field('Private_Dirty'), anon: field('Anonymous') };
  } catch {
    return { pss: 0, priv: 0, anon: 0 };
  }
}

// Waits SETTLE_MS, then until the processes' anonymous memory holds still (see STEADY_KIB);
// gives how long that took in all.
async function settled(pids: () => number[]): Promise<number> {
  const t0 = Date.now();
  await delay(SETTLE_MS);
  const seen: number[] = [];
  while (Date.now() - t0 < SETTLE_MS + STEADY_MS) {
    seen.push(pids().reduce((sum, pid) => sum + memKib(pid).anon, 0));
    const last = seen.slice(-STEADY_SAMPLES);
    if (last.length === STEADY_SAMPLES && Math.max(...last) - Math.min(...last) < STEADY_KIB) break;
    await delay(1000);
  }
  return Date.now() - t0;
}

const PAGE_KIB = 4;
const PAGEMAP_CHUNK = 1 << 20;

// What a mapping holds: the program's own executable, other files (libraries, fonts), anonymous
// memory (heaps, stacks), or memory shared with another program (X shared memory, WebKit's
// shared buffers).
type PageKind = 'program' | 'libraries' | 'anonymous' | 'shared memory';
const PAGE_KINDS: PageKind[] = ['program', 'libraries', 'anonymous', 'shared memory'];

function kindOf(path: string, program: string): PageKind {
  if (!path || path.startsWith('[')) return 'anonymous';
  if (path.startsWith('/SYSV') || path.startsWith('/memfd:') || path.startsWith('/dev/shm/')) return 'shared memory';
  return path === program ? 'program' : 'libraries';
}

function exeOf(pid: number): string {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
}

interface DistinctPages {
  kib: number;
  // Each page counted for the first process given that maps it and the kind of that mapping.
  byProcess: Map<string, number>;
  byKind: Map<PageKind, number>;
}

// The physical pages the processes map, each counted once, in KiB: what PSS would be if nothing
// else on the machine mapped any of them (read from /proc/<pid>/pagemap, which gives page frame
// numbers to root only; 0 where they are hidden). Only the mappings that hold pages are read.
function distinctPages(pids: number[]): DistinctPages {
  const frames = new Set<number>();
  const byProcess = new Map<string, number>();
  const byKind = new Map<PageKind, number>(PAGE_KINDS.map((k) => [k, 0]));
  const chunk = Buffer.alloc(PAGEMAP_CHUNK);
  for (const pid of pids) {
    let smaps: string;
    let fd: number;
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8');
      fd = openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue;
    }
    const name = processName(pid);
    const program = exeOf(pid);
    try {
      let range: [number, number] | null = null;
      let kind: PageKind = 'anonymous';
      for (const line of smaps.split('\n')) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (head) {
          range = [parseInt(head[1], 16) / 4096, parseInt(head[2], 16) / 4096];
          kind = kindOf(head[3].replace(/ \(deleted\)$/, ''), program);
          continue;
        }
        const rss = /^Rss:\s+(\d+) kB/.exec(line);
        if (!rss || !range || Number(rss[1]) === 0) continue;
        let added = 0;
        for (let page = range[0]; page < range[1];) {
          const want = Math.min((range[1] - page) * 8, PAGEMAP_CHUNK);
          const got = readSync(fd, chunk, 0, want, page * 8);
          if (got <= 0) break;
          for (let at = 0; at + 8 <= got; at += 8) {
            const high = chunk.readUInt32LE(at + 4);
            if (!(high & 0x80000000)) continue;
            const frame = (high & 0x7fffff) * 2 ** 32 + chunk.readUInt32LE(at);
            if (frame && !frames.has(frame)) {
              frames.add(frame);
              added += PAGE_KIB;
            }
          }
          page += got / 8;
        }
        byProcess.set(name, (byProcess.get(name) ?? 0) + added);
        byKind.set(kind, byKind.get(kind)! + added);
        range = null;
      }
    } catch {
      // the process ended while it was read
    } finally {
      closeSync(fd);
    }
  }
  return { kib: frames.size * PAGE_KIB, byProcess, byKind };
}

// The user interface's process first, then its web processes, so that a page both map counts
// for the interface, as it would were the interface alone.
function interfaceFirst(pids: number[]): number[] {
  const rank = (pid: number) => {
    const name = processName(pid);
    return name === 'tarnlex' || name === 'MiniBrowser' ? 0 : name.startsWith('WebKitWebProces') ? 1 : 2;
  };
  return [...pids].sort((a, b) => rank(a) - rank(b));
}

// Where a side's pages alone lie, by process and by kind, in MiB.
function aloneParts(pages: DistinctPages): string {
  const part = (entries: [string, number][]) => entries.map(([k, v]) => `${k} ${(v / 1024).toFixed(1)}`).join(', ');
  return `(by process: ${part([...pages.byProcess])}; by kind: ${part([...pages.byKind])} MiB)`;
}

// Ends a child and whatever it started (seen in `started` while it ran, or below it now).
async function endTree(pid: number | undefined, stop: () => Promise<void>, started: number[] = []): Promise<void> {
  const all = new Set([...started, ...(pid ? descendantsOf(pid) : [])]);
  await stop();
  for (const p of all) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  // Its folder is removed next: nothing may still be writing there.
  await waitFor('the processes to end', async () => [...all].every((p) => !alive(p)), 10000);
}

// Spawns a program in a fresh folder with the application's environment and gives the time from
// exec to the moment `readyAt` reports (wall-clock ms, as the start-up log stamps its lines).
async function timedStart(display: string, file: string, args: string[], readyAt: (dir: string) => number | null): Promise<number> {
  const dir = mkdtempSync(join(tmpdir(), 'tarnlex-bench-start-'));
  const env = appEnv(dir, display);
  delete env.TARNLEX_ALLOW_AUTOMATION;
  mkdirSync(env.HOME!, { recursive: true });
  mkdirSync(env.XDG_RUNTIME_DIR!, { recursive: true, mode: 0o700 });
  const t0 = Date.now();
  const child = spawnOwned(file, args, { env, stdio: 'ignore' });
  const started = new Set<number>();
  try {
    const at = await waitFor(`${file} to be ready`, async () => {
      for (const p of descendantsOf(child.pid!)) started.add(p);
      return readyAt(dir);
    }, START_MS);
    return at - t0;
  } finally {
    await endTree(child.pid, () => stopChild(child), [...started]);
    rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
  }
}

// By the log line's own time stamp (local time, as Date reads a stamp without a zone).
async function appToAnswer(display: string): Promise<number> {
  return timedStart(display, join(BIN_DIR, 'tarnlex'), [], (dir) => {
    const log = join(dir, 'logs', 'tarnlex-startup.log');
    if (!existsSync(log)) return null;
    const m = ANSWERED.exec(readFileSync(log, 'utf8'));
    return m ? new Date(`${m[1]}T${m[2]}`).getTime() : null;
  });
}

async function miniBrowserToRequest(display: string): Promise<number> {
  let askedAt: number | null = null;
  const server = createServer((_req, res) => {
    askedAt ??= Date.now();
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>anchor</title><p>anchor</p>');
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const { port } = server.address() as AddressInfo;
    return await timedStart(display, MINIBROWSER, [`http://127.0.0.1:${port}/`], () => askedAt);
  } finally {
    server.closeAllConnections();
    server.close();
  }
}

// PSS of the application's (or the anchor's) processes by kind: the core, its web processes,
// the application's own (those and the network process and the PTY host), and all of them (the
// shells besides); the private memory of the core and its web processes; the core's threads.
function pssOf(pids: number[]): { core: number; web: number; app: number; appPriv: number; corePriv: number; webPriv: number; all: number; priv: number; coreThreads: number; privByName: Map<string, number>; anonByName: Map<string, number> } {
  const sum = { core: 0, web: 0, app: 0, appPriv: 0, corePriv: 0, webPriv: 0, all: 0, priv: 0, coreThreads: 0, privByName: new Map<string, number>(), anonByName: new Map<string, number>() };
  for (const pid of pids) {
    const { pss, priv, anon } = memKib(pid);
    const name = processName(pid);
    const ui = name === 'tarnlex' || name === 'MiniBrowser';
    const web = name.startsWith('WebKitWebProces');
    if (ui) sum.core += pss;
    if (web) sum.web += pss;
    if (ui || web) sum.priv += priv;
    if (ui) sum.corePriv += priv;
    if (ui) sum.coreThreads += threadsOf(pid);
    if (web) sum.webPriv += priv;
    if (name.startsWith('tarnlex') || name.startsWith('WebKit')) {
      sum.app += pss;
      sum.appPriv += priv;
      sum.privByName.set(name, (sum.privByName.get(name) ?? 0) + priv);
      sum.anonByName.set(name, (sum.anonByName.get(name) ?? 0) + anon);
    }
    sum.all += pss;
  }
  return sum;
}

// MiniBrowser's window made `size` (the workbench's), so that both draw as many pixels.
function resizeWindowOf(pid: number, display: string, size: [number, number]): boolean {
  const x = (args: string[]) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000 });
  const window = x(['search', '--onlyvisible', '--pid', String(pid)]).stdout?.split('\n')[0];
  return !!window && x(['windowsize', window, String(size[0]), String(size[1])]).status === 0;
}

async function miniBrowserPss(display: string, size?: [number, number]): Promise<ReturnType<typeof pssOf> & { alone: DistinctPages }> {
  const dir = mkdtempSync(join(tmpdir(), 'tarnlex-bench-anchor-'));
  const env = appEnv(dir, display);
  mkdirSync(env.HOME!, { recursive: true });
  const child = spawnOwned(MINIBROWSER, ['about:blank'], { env, stdio: 'ignore' });
  try {
    await waitFor("MiniBrowser's web process", async () => descendantsOf(child.pid!).some((p) => processName(p).startsWith('WebKitWebProces')), START_MS);
    if (size) await waitFor("MiniBrowser's window at the workbench's size", async () => resizeWindowOf(child.pid!, display, size), START_MS);
    await delay(SETTLE_MS);
    const pids = [child.pid!, ...descendantsOf(child.pid!)];
    return { ...pssOf(pids), alone: distinctPages(interfaceFirst(pids)) };
  } finally {
    await endTree(child.pid, () => stopChild(child));
    rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
  }
}

async function main(): Promise<void> {
  const skip = skipReason();
  if (skip) {
    console.log(`bench_frontend_startup skipped: ${skip}`);
    return;
  }
  if (!existsSync(MINIBROWSER)) {
    console.log(`bench_frontend_startup skipped: no ${MINIBROWSER} to compare with`);
    return;
  }
  const xvfb = await Xvfb.start();
  try {
    const app: number[] = [];
    const anchor: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      app.push(await appToAnswer(xvfb.display));
      anchor.push(await miniBrowserToRequest(xvfb.display));
    }
    const round = (v: number[]) => `[${v.map((x) => x.toFixed(0)).join(', ')}]`;
    row('exec to the first answered page command (median)', ms(median(app)), round(app));
    row('anchor: MiniBrowser exec to its first request (median)', ms(median(anchor)), round(anchor));
    row('start / anchor', ratio(median(app), median(anchor)));

    let aloneApp: DistinctPages = { kib: 0, byProcess: new Map(), byKind: new Map() };
    let windowSize: [number, number] = [0, 0];
    const session = new App(xvfb);
    try {
      await session.start({ ptyHost: true, noGpu: NO_GPU });
      await session.showPet();
      await session.clickRole('button', 'New shell terminal');
      await session.waitScreen('the shell prompt', (text) => /[$#]\s*$/m.test(text));
      await delay(SETTLE_MS);
      const shown = pssOf(session.processIds());
      row('PSS, workbench + terminal + pet: core + web processes', mib(shown.core + shown.web), `(core ${mib(shown.core).trim()}, web ${mib(shown.web).trim()}; private ${mib(shown.priv).trim()}: core ${mib(shown.corePriv).trim()}, web ${mib(shown.webPriv).trim()}; core threads ${shown.coreThreads})`);
      row('PSS, workbench + terminal + pet: every process', mib(shown.all));
      // The application's own processes (core, web, network, PTY host), not the shell it runs.
      windowSize = (await session.script('return [window.outerWidth, window.outerHeight]')) as [number, number];
      aloneApp = distinctPages(interfaceFirst(session.processIds().filter((pid) => /^(tarnlex|WebKit)/.test(processName(pid)))));
      row('alone, workbench + terminal + pet: the application', mib(aloneApp.kib), '(its pages, each counted once)');
      row('  where they lie', '', aloneParts(aloneApp));
      await session.script("window.tarnlex.invoke('plugin:window|destroy', {label: 'desktop-pet'}); return true");
      await waitFor('the pet window closed', async () => (await session.windowHandles()).length === 1);
      const appPids = () => session.processIds().filter((pid) => /^(tarnlex|WebKit)/.test(processName(pid)));
      const closedWait = await settled(appPids);
      const closed = pssOf(session.processIds());
      const aloneClosed = distinctPages(interfaceFirst(appPids()));
      row('PSS, pet closed: core + web processes', mib(closed.core + closed.web), `(core ${mib(closed.core).trim()}, web ${mib(closed.web).trim()}; private ${mib(closed.priv).trim()}: core ${mib(closed.corePriv).trim()}, web ${mib(closed.webPriv).trim()}; core threads ${closed.coreThreads})`);
      row('PSS, pet closed: every process', mib(closed.all));
      // Twenty more idle shell tabs: what each adds to the application's processes (the shells
      // themselves are the user's programs, not counted).
      // They are opened in two halves: the second half's share leaves out what only the first
      // tabs' opening costs once (the code it compiles, the caches it fills).
      const openTabs = async (count: number) => {
        for (let i = 0; i < count; i++) {
          await session.clickRole('button', 'New shell terminal');
          await session.waitScreen('the new shell prompt', (text) => /[$#]\s*$/m.test(text));
        }
      };
      const half = Math.floor(TABS / 2);
      await openTabs(half);
      await settled(appPids);
      const aloneHalf = distinctPages(interfaceFirst(appPids()));
      await openTabs(TABS - half);
      const tabsWait = await settled(appPids);
      const tabs = pssOf(session.processIds());
      const aloneTabs = distinctPages(interfaceFirst(appPids()));
      // PSS moves with what else maps the libraries meanwhile; the private part is what a tab holds.
      row(`PSS, ${TABS} more shell tabs: the application's processes`, mib(tabs.app), `(before them ${mib(closed.app).trim()})`);
      const each = (after: number, before: number) => mib((after - before) / TABS).trim();
      row('private memory each idle shell tab adds (goal 1 MiB)', mib((tabs.appPriv - closed.appPriv) / TABS),
        `(core ${each(tabs.corePriv, closed.corePriv)}, web ${each(tabs.webPriv, closed.webPriv)}; PSS ${each(tabs.app, closed.app)})`);
      const perTab = (after: Map<string, number>, before: Map<string, number>) => [...after].map(([name, kib]) => `${name} ${((kib - (before.get(name) ?? 0)) / TABS).toFixed(0)} KiB`).join(', ');
      row('private memory each idle shell tab adds, by process', perTab(tabs.privByName, closed.privByName));
      row('anonymous memory each idle shell tab adds, by process', perTab(tabs.anonByName, closed.anonByName));
      // Alone, as the application's memory above: what the whole application's pages grew by, each
      // counted once, with the pet's window closed before and its pages gone from both.
      row('memory alone each idle shell tab adds (goal 1 MiB)', mib((aloneTabs.kib - aloneClosed.kib) / TABS),
        `(the application alone ${mib(aloneClosed.kib).trim()} before them, ${mib(aloneTabs.kib).trim()} with them)`);
      row(`memory alone each of the last ${TABS - half} tabs adds`, mib((aloneTabs.kib - aloneHalf.kib) / Math.max(TABS - half, 1)), '(what the first tabs opened once left out)');
      row('settled after (pet closed, tabs opened)', `${(closedWait / 1000).toFixed(0)} s, ${(tabsWait / 1000).toFixed(0)} s`, `(the processes' anonymous memory steady within ${STEADY_KIB} KiB for ${STEADY_SAMPLES} s)`);
    } finally {
      await session.stop();
    }
    const blank = await miniBrowserPss(xvfb.display);
    row('anchor: MiniBrowser on about:blank, every process', mib(blank.all), `(private of it and its web process ${mib(blank.priv).trim()}: MiniBrowser ${mib(blank.corePriv).trim()}, web ${mib(blank.webPriv).trim()})`);
    row('anchor: MiniBrowser on about:blank alone', mib(blank.alone.kib), '(its pages, each counted once; its own window size)');
    const sized = await miniBrowserPss(xvfb.display, windowSize);
    row(`anchor: the same in a window of ${windowSize[0]} × ${windowSize[1]}, alone`, mib(sized.alone.kib), "(the workbench's window size)");
    row('  where they lie', '', aloneParts(sized.alone));
    row('alone / anchor alone at the same window size (goal 1.1 x)', ratio(aloneApp.kib, sized.alone.kib), `(${ratio(aloneApp.kib, blank.alone.kib).trim()} against its own size)`);
  } finally {
    await xvfb.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
