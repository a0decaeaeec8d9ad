// What the application costs while nobody touches it (tarnlex under Xvfb through WebKitWebDriver):
// the workbench with one shell terminal and the desktop pet shown, then with the pet closed,
// beside WebKitGTK's own MiniBrowser idle on a blank page in the same X server. CPU time of each
// process from /proc/<pid>/stat over a quiet window, as a percentage of one core; the median of
// several windows.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';

import { App, skipReason, stopChild, waitFor, Xvfb } from '../frontend/tests/window/harness';

const WINDOW_MS = Number(process.env.TARNLEX_BENCH_IDLE_MS ?? 10000);
const ROUNDS = Number(process.env.TARNLEX_BENCH_ROUNDS ?? 3);
// Long enough for the start's own work (first paints, the tool scan) to be over.
const SETTLE_MS = Number(process.env.TARNLEX_BENCH_SETTLE_MS ?? 8000);
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const TICKS_PER_S = 100;

interface Proc {
  pid: number;
  name: string;
  startTicks: number;
  cpuTicks: number;
}

function readProc(pid: number): Proc | null {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = stat.lastIndexOf(')');
    const name = stat.slice(stat.indexOf('(') + 1, close);
    const f = stat.slice(close + 2).split(' ');
    // Fields from the state (3rd) on: utime 14th, stime 15th, starttime 22nd.
    return { pid, name, cpuTicks: Number(f[11]) + Number(f[12]), startTicks: Number(f[19]) };
  } catch {
    return null;
  }
}

function children(pid: number): number[] {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((tid) => readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number));
  } catch {
    return [];
  }
}
function tree(pid: number): number[] {
  return [pid, ...children(pid).flatMap(tree)];
}

// CPU of each process over one window, in percent of a core.
async function cpuOver(pids: number[]): Promise<Map<number, number>> {
  const before = new Map(pids.map((p) => [p, readProc(p)?.cpuTicks ?? 0]));
  const t0 = performance.now();
  await delay(WINDOW_MS);
  const seconds = (performance.now() - t0) / 1000;
  return new Map(pids.map((p) => [p, (100 * ((readProc(p)?.cpuTicks ?? 0) - before.get(p)!)) / TICKS_PER_S / seconds]));
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? 0;
}

// The application's processes by role: the core, its web processes in the order they started
// (the main window's first), and everything else it runs (network process, terminals).
interface Roles {
  app: number;
  web: number[];
  all: number[];
}
function rolesOf(app: App): Roles {
  const procs = app.processIds().map(readProc).filter((p): p is Proc => !!p);
  const core = procs.find((p) => p.name === 'tarnlex');
  if (!core) throw new Error(`no tarnlex among ${procs.map((p) => p.name).join(', ')}`);
  const web = procs.filter((p) => p.name.startsWith('WebKitWebProces')).sort((a, b) => a.startTicks - b.startTicks);
  return { app: core.pid, web: web.map((p) => p.pid), all: procs.map((p) => p.pid) };
}

interface Figures {
  app: number;
  mainWeb: number;
  petWeb: number | null;
  whole: number;
}
async function measure(roles: Roles): Promise<Figures> {
  const rounds: Figures[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    const cpu = await cpuOver(roles.all);
    const at = (pid: number | undefined) => (pid === undefined ? 0 : (cpu.get(pid) ?? 0));
    rounds.push({
      app: at(roles.app),
      mainWeb: at(roles.web[0]),
      petWeb: roles.web.length > 1 ? roles.web.slice(1).reduce((s, p) => s + at(p), 0) : null,
      whole: [...cpu.values()].reduce((s, v) => s + v, 0),
    });
  }
  return {
    app: median(rounds.map((r) => r.app)),
    mainWeb: median(rounds.map((r) => r.mainWeb)),
    petWeb: rounds[0]!.petWeb === null ? null : median(rounds.map((r) => r.petWeb!)),
    whole: median(rounds.map((r) => r.whole)),
  };
}

const pct = (v: number) => `${v.toFixed(2).padStart(7)} %`;
function row(name: string, value: string, extra = ''): void {
  console.log(`${name.padEnd(52)} ${value} ${extra}`);
}

async function miniBrowser(display: string): Promise<number> {
  const child = spawn(MINIBROWSER, ['about:blank'], {
    env: { ...process.env, DISPLAY: display, LIBGL_ALWAYS_SOFTWARE: '1', LP_NUM_THREADS: '1', NO_AT_BRIDGE: '1' },
    stdio: 'ignore',
  });
  try {
    await waitFor('MiniBrowser\'s web process', async () => tree(child.pid!).some((p) => readProc(p)?.name.startsWith('WebKitWebProces')));
    await delay(SETTLE_MS);
    const rounds: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      const cpu = await cpuOver(tree(child.pid!));
      rounds.push([...cpu.values()].reduce((s, v) => s + v, 0));
    }
    return median(rounds);
  } finally {
    await stopChild(child);
  }
}

async function main(): Promise<void> {
  const skip = skipReason();
  if (skip) {
    console.log(`bench_frontend_pet_idle skipped: ${skip}`);
    return;
  }
  const xvfb = await Xvfb.start();
  let anchor = 0;
  try {
    const app = new App(xvfb);
    try {
      await app.start({ ptyHost: true });
      await app.showPet();
      await app.clickRole('button', 'New shell terminal');
      await app.waitScreen('the shell prompt', (text) => /[$#]\s*$/m.test(text));
      await delay(SETTLE_MS);
      const shown = await measure(rolesOf(app));
      row('idle, pet shown: the pet\'s web process', shown.petWeb === null ? '  shared' : pct(shown.petWeb), '(of a core; median)');
      row(`idle, pet shown: the main web process${shown.petWeb === null ? ' (with the pet)' : ''}`, pct(shown.mainWeb));
      row('idle, pet shown: the application (core)', pct(shown.app));
      row('idle, pet shown: the whole application', pct(shown.whole));

      await app.script("window.tarnlex.invoke('plugin:window|destroy', {label: 'desktop-pet'}); return true");
      await waitFor('the pet window closed', async () => (await app.windowHandles()).length === 1);
      await delay(SETTLE_MS);
      const closed = await measure(rolesOf(app));
      row('idle, pet closed: the main web process', pct(closed.mainWeb));
      row('idle, pet closed: the application (core)', pct(closed.app));
      row('idle, pet closed: the whole application', pct(closed.whole));
      row('the pet\'s share (shown − closed)', pct(shown.whole - closed.whole));
      anchor = await miniBrowser(xvfb.display);
      row('anchor: MiniBrowser idle on about:blank', pct(anchor));
      row('whole application with the pet / anchor', `${(shown.whole / Math.max(anchor, 0.01)).toFixed(2).padStart(7)} x`);
    } finally {
      await app.stop();
    }
  } finally {
    await xvfb.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
