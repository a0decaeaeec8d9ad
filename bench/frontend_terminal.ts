// Terminal output in the real window (tarnlex under Xvfb through WebKitWebDriver, terminals in the
// PTY host as the desktop runs them): `seq 1 N` in a shell tab until its last line is on screen,
// beside the same command through a PTY alone (util-linux `script`). The window's time is taken in
// the page, from the Enter key reaching the terminal to the frame after the row of the last line
// was drawn, so neither the driver's round trip nor the look at the screen every so often counts.
// The PTY alone swings by more than 2x from one minute to the next on a busy machine, so each run
// of the window is paired with a run of the PTY alone right beside it (which goes first alternates
// from pair to pair) and the figure is each pair's ratio: every pair is printed, then the median
// ratio and its spread. Each pair also shows the program's own time in the tab and how long after
// its end the last line was on screen. Each size runs TARNLEX_BENCH_RUNS pairs (5 by default). A
// run counts only when the screen shows the last lines in order and the core reported no output
// lost on the way to the page.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { App, skipReason, waitFor, Xvfb } from '../frontend/tests/window/harness';

const RUNS = Number(process.env.TARNLEX_BENCH_RUNS ?? 5);
const SIZES = (process.env.TARNLEX_BENCH_SEQ ?? '600000,6000000').split(',').map(Number);
const WAIT_MS = Number(process.env.TARNLEX_BENCH_WAIT_MS ?? 900000);
// A pair whose ratio is over this misses the goal.
const GOAL = 1.5;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Bytes the terminal gets from `seq 1 n`: each line end reaches it as two.
function seqBytes(n: number): number {
  let total = n;
  for (let digits = 1, low = 1; low <= n; digits++, low *= 10) total += (Math.min(n, low * 10 - 1) - low + 1) * (digits + 1);
  return total;
}

function ptyAlone(n: number): number {
  const t0 = performance.now();
  const run = spawnSync('script', ['-q', '-e', '-c', `seq 1 ${n}`, '/dev/null'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const ms = performance.now() - t0;
  if (run.status !== 0) throw new Error(`script exited with ${run.status}`);
  return ms;
}

// Lines the core logged about output it lost before the page read it.
function lossLines(logDir: string): string[] {
  const lines: string[] = [];
  if (!existsSync(logDir)) return lines;
  for (const name of readdirSync(logDir)) {
    const text = readFileSync(join(logDir, name), 'utf8');
    for (const line of text.split('\n')) if (/丢弃|gap/.test(line)) lines.push(line);
  }
  return lines;
}

// Arms the page's clock: the time the next Enter reaches the shown terminal, and the time of the
// frame after a row of it first reads `end` (looked at once per change of the rows, which the
// renderer makes at most once a frame).
const ARM_CLOCK = `
  const host = document.querySelector('.terminal-host:not([hidden])');
  const rows = host.querySelector('.xterm-rows');
  const end = arguments[0];
  const clock = { start: null, end: null };
  window.__benchClock = clock;
  host.querySelector('.xterm-helper-textarea').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && clock.start === null) clock.start = performance.now();
  }, { capture: true });
  const seen = new MutationObserver(() => {
    for (const row of rows.children) {
      if (row.textContent.trim() !== end) continue;
      seen.disconnect();
      requestAnimationFrame(() => { clock.end = performance.now(); });
      return;
    }
  });
  seen.observe(rows, { childList: true, subtree: true, characterData: true });
  return true;`;

async function main(): Promise<void> {
  const skip = skipReason();
  if (skip) {
    console.log(`bench_frontend_terminal skipped: ${skip}`);
    return;
  }
  const xvfb = await Xvfb.start();
  const app = new App(xvfb);
  let lost: string[] = [];
  const results: { n: number; pairs: { alone: number; window: number; after: number }[] }[] = SIZES.map((n) => ({ n, pairs: [] }));
  try {
    await app.start({ ptyHost: true });
    await app.clickRole('button', 'New shell terminal');
    await app.waitScreen('the shell prompt', (text) => /[$#]\s*$/m.test(text));
    let mark = 0;
    for (let run = 0; run < RUNS; run++) {
      for (const r of results) {
        const aloneBefore = run % 2 === 0 ? ptyAlone(r.n) : null;
        const end = `END-${++mark}`;
        // The markers are computed by the shell, so the typed command line never matches them.
        // The shell's own clock around the program says how much of the window's time is the
        // program's: the rest is the way of its last output to the screen.
        await app.typeInTerminal(`clear; s=$EPOCHREALTIME; seq 1 ${r.n}; e=$EPOCHREALTIME; echo END-$((${mark})); echo RAN-$((${mark})) $s $e`, { fast: true });
        await app.waitScreen('the typed command', (text) => text.includes(`echo END-$((${mark}))`));
        await app.script(ARM_CLOCK, end);
        await app.typeInTerminal('\uE007', { fast: true });
        let screen: string;
        try {
          screen = await app.waitScreen('the last line', (text) => new RegExp(`^${end}\\s*$[^]*^RAN-${mark} `, 'm').test(text), WAIT_MS, true);
        } catch (e) {
          console.error((await app.messages()).join('\n'));
          throw e;
        }
        let clock: { start: number | null; end: number | null } = { start: null, end: null };
        await waitFor('the page\'s clock of the run', async () => {
          clock = await app.script<typeof clock>('return window.__benchClock');
          return clock.start !== null && clock.end !== null ? true : null;
        }, 10000);
        // The rows above the marker are the last numbers, in order.
        const rows = screen.split('\n').map((l) => l.trim());
        const at = rows.findIndex((l) => l === end);
        const tail = rows.slice(Math.max(0, at - 5), at);
        const want = Array.from({ length: tail.length }, (_, i) => String(r.n - tail.length + 1 + i));
        if (tail.join(' ') !== want.join(' ')) throw new Error(`the screen ends with ${tail.join(' ')}, not ${want.join(' ')}`);
        const window = (clock.end as number) - (clock.start as number);
        const ran = new RegExp(`^RAN-${mark} ([0-9.]+) ([0-9.]+)`, 'm').exec(screen)!;
        const origin = await app.script<number>('return performance.timeOrigin');
        const program = (Number(ran[2]) - Number(ran[1])) * 1000;
        const after = (clock.end as number) - (Number(ran[2]) * 1000 - origin);
        const alone = aloneBefore ?? ptyAlone(r.n);
        r.pairs.push({ alone, window, after });
        console.log(
          `seq 1 ${r.n} pair ${r.pairs.length}: PTY alone ${alone.toFixed(0)} ms, window ${window.toFixed(0)} ms, ratio ${(window / alone).toFixed(2)}x ` +
            `(the program in the tab ${program.toFixed(0)} ms, its last line on screen ${after.toFixed(0)} ms after its end)`,
        );
      }
    }
    lost = lossLines(join(app.dir, 'logs'));
  } finally {
    await app.stop();
    await xvfb.stop();
  }
  for (const r of results) {
    const ratios = r.pairs.map((p) => p.window / p.alone);
    const w = median(r.pairs.map((p) => p.window));
    const mb = seqBytes(r.n) / 1e6;
    const over = ratios.filter((x) => x > GOAL).length;
    const afters = r.pairs.map((p) => p.after);
    console.log(
      `seq 1 ${r.n} (${mb.toFixed(1)} MB): ratio to the PTY alone ${median(ratios).toFixed(2)}x median of ${ratios.length} pairs ` +
        `(${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}x; ${over} over ${GOAL}x), ` +
        `window ${w.toFixed(0)} ms median (${(mb / (w / 1000)).toFixed(1)} MB/s), PTY alone ${median(r.pairs.map((p) => p.alone)).toFixed(0)} ms median, ` +
        `last line on screen ${median(afters).toFixed(0)} ms after the program's end (${Math.min(...afters).toFixed(0)}-${Math.max(...afters).toFixed(0)})`,
    );
  }
  if (lost.length > 0) {
    console.log(`output was lost on the way to the page:\n${lost.join('\n')}`);
    process.exit(1);
  }
  console.log('nothing lost: the last lines in order on screen, no loss reported by the core');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
