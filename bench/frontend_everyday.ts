// Everyday commands in the real window (tarnlex under Xvfb through WebKitWebDriver), asked from
// the page as the views ask them and timed there, each beside its anchor in the same run:
//  - get_git_status beside the git command line it runs, on a repository of 5,000 files with
//    200 changes, the two taken in turn;
//  - seven everyday commands one after another, in calls per second, beside as many
//    get_instance_id calls;
//  - detect_all_tools_cached beside get_instance_id (the trip to the core and back alone), also
//    each as the mean of a run timed whole (the page's clock counts whole milliseconds), beside
//    the shell's own plugin:app|version (no dispatcher) and get_instance_id posted by fetch of
//    the ipc scheme (the page's transport before the message handler).
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { App, skipReason, Xvfb } from '../frontend/tests/window/harness';

const ROUNDS = Number(process.env.TARNLEX_BENCH_ROUNDS ?? 40);
const FILES = 5000;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The page's clock counts whole milliseconds: the mean shows what the median rounds away.
function mean(values: number[]): number {
  return values.reduce((a, b) => a + b, 0) / values.length;
}

function row(name: string, value: string): void {
  console.log(`${name.padEnd(52)} ${value}`);
}

function makeRepo(dir: string): void {
  const git = (args: string[], input?: string) => execFileSync('git', args, { cwd: dir, input, maxBuffer: 1 << 30 });
  git(['init', '-q', '-b', 'main']);
  let stream = 'commit refs/heads/main\ncommitter Bench <bench@example.invalid> 1600000000 +0000\ndata 4\nbase\n';
  for (let i = 0; i < FILES; i++) {
    const data = `file ${i}\nline two\n`;
    stream += `M 100644 inline src/d${i % 50}/file${i}.txt\ndata ${Buffer.byteLength(data)}\n${data}\n`;
  }
  git(['fast-import', '--quiet'], stream);
  git(['reset', '-q', '--hard', 'main']);
  mkdirSync(join(dir, 'untracked'));
  for (let i = 0; i < 100; i++) {
    const n = i * 47;
    appendFileSync(join(dir, `src/d${n % 50}/file${n}.txt`), 'local edit\n');
    writeFileSync(join(dir, `untracked/new${i}.txt`), '');
  }
}

// Each call of the command from the page, in milliseconds as the page saw them.
const TIMED = `const [name, args, n] = arguments;
  return (async () => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await window.tarnlex.invoke(name, args);
      out.push(performance.now() - t);
    }
    return out;
  })();`;

// The mean time of n calls through the ipc scheme, timed whole, in milliseconds.
const FETCHED = `const [name, args, n] = arguments;
  return (async () => {
    const t = performance.now();
    for (let i = 0; i < n; i++) {
      const res = await fetch('ipc://localhost/' + encodeURIComponent(name), { method: 'POST', body: JSON.stringify(args) });
      JSON.parse(await res.text());
    }
    return (performance.now() - t) / n;
  })();`;

// The whole time of `rounds` rounds of the listed calls, one after another.
const ROUNDS_OF = `const [calls, rounds] = arguments;
  return (async () => {
    const t = performance.now();
    for (let r = 0; r < rounds; r++) for (const [name, args] of calls) await window.tarnlex.invoke(name, args);
    return performance.now() - t;
  })();`;

async function main(): Promise<void> {
  const skip = skipReason();
  if (skip) {
    console.log(`bench_frontend_everyday skipped: ${skip}`);
    return;
  }
  const repo = mkdtempSync(join(tmpdir(), 'tarnlex-bench-everyday-'));
  makeRepo(repo);
  const xvfb = await Xvfb.start();
  const app = new App(xvfb);
  try {
    await app.start();
    const timed = (name: string, args: unknown, n: number) => app.script<number[]>(TIMED, name, args, n);
    // The tool table as a first visit of the Tools view leaves it.
    await timed('detect_all_tools', {}, 1);


    const status: number[] = [];
    const plain: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      status.push(...(await timed('get_git_status', { projectPath: repo }, 1)));
      const t = performance.now();
      execFileSync('git', ['-c', 'core.quotepath=false', 'status', '--porcelain=v1', '-b', '-uall'], { cwd: repo, maxBuffer: 1 << 26 });
      plain.push(performance.now() - t);
    }
    row('get_git_status per call (median)', `${median(status).toFixed(1)} ms`);
    row('git status --porcelain=v1 -b -uall (median)', `${median(plain).toFixed(1)} ms`);
    row('get_git_status / git status', `${(median(status) / median(plain)).toFixed(2)}x`);

    const mix = [
      ['list_sessions', {}],
      ['get_all_settings', {}],
      ['detect_all_tools_cached', {}],
      ['get_git_status', { projectPath: repo }],
      ['list_directory', { path: repo }],
      ['list_recent_projects', {}],
      ['get_instance_id', {}],
    ];
    const mixMs = await app.script<number>(ROUNDS_OF, mix, ROUNDS);
    const tripMs = await app.script<number>(ROUNDS_OF, mix.map(() => ['get_instance_id', {}]), ROUNDS);
    row('seven everyday commands', `${((mix.length * ROUNDS * 1000) / mixMs).toFixed(0)} calls/s`);
    row('as many get_instance_id calls', `${((mix.length * ROUNDS * 1000) / tripMs).toFixed(0)} calls/s`);

    // Last: each cached detection of a table with missing tools announces a background refresh.
    const detect = await timed('detect_all_tools_cached', {}, ROUNDS * 5);
    const trip = await timed('get_instance_id', {}, ROUNDS * 5);
    row('detect_all_tools_cached per call (median / mean)', `${median(detect).toFixed(2)} / ${mean(detect).toFixed(2)} ms`);
    row('get_instance_id per call (median / mean, the trip)', `${median(trip).toFixed(2)} / ${mean(trip).toFixed(2)} ms`);
    const whole = async (name: string) => (await app.script<number>(ROUNDS_OF, [[name, {}]], ROUNDS * 5)) / (ROUNDS * 5);
    row('detect_all_tools_cached, mean of a run', `${(await whole('detect_all_tools_cached')).toFixed(3)} ms`);
    row('get_instance_id, mean of a run (the trip)', `${(await whole('get_instance_id')).toFixed(3)} ms`);
    row('plugin:app|version, mean of a run (no dispatcher)', `${(await whole('plugin:app|version')).toFixed(3)} ms`);
    const fetched = await app.script<number>(FETCHED, 'get_instance_id', {}, ROUNDS * 5);
    row('get_instance_id by fetch of ipc://, mean of a run', `${fetched.toFixed(3)} ms`);
  } finally {
    await app.stop();
    await xvfb.stop();
    rmSync(repo, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
