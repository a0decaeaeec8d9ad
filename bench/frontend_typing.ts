// What a typed key costs in the real window (tarnlex under Xvfb through WebKitWebDriver): 100 keys
// at a steady 50 ms into each of a spread of fields (a plain input, the sessions view's two searches
// over 2,000 sessions, the file name search, the command palette, the commit message editor), as
// CPU seconds of the page's web process, the application and the X server, from /proc/<pid>/stat.
// Beside each, the same processes over as long a time with the field focused and nothing typed
// (what a blinking caret and the idle page cost): the difference is what the keys cost. Medians of
// a few rounds.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { claudePath, claudeTranscript } from '../frontend/tests/window/fixtures';
import { App, processName, skipReason, waitFor, Xvfb } from '../frontend/tests/window/harness';

const KEYS = 100;
const PACE_MS = 50;
const ROUNDS = Number(process.env.TARNLEX_BENCH_ROUNDS ?? 3);
const SESSIONS = Number(process.env.TARNLEX_BENCH_SESSIONS ?? 2000);
const TICKS_PER_S = 100;
const TYPED = 'the quick brown fox jumps over the lazy dog 0123456789 '.repeat(3).slice(0, KEYS);
// WebDriver's Control+A then Backspace.
const CLEAR = '\uE009a\uE000\uE003';

function cpuTicks(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
}

function childrenOf(pid: number): number[] {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((tid) => readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number));
  } catch {
    return [];
  }
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? 0;
}

interface Measured {
  web: number;
  app: number;
  x: number;
}

// The three processes' CPU seconds over what `during` does.
async function cpuOf(pids: Measured, during: () => Promise<void>): Promise<Measured> {
  const before = { web: cpuTicks(pids.web), app: cpuTicks(pids.app), x: cpuTicks(pids.x) };
  await during();
  return {
    web: (cpuTicks(pids.web) - before.web) / TICKS_PER_S,
    app: (cpuTicks(pids.app) - before.app) / TICKS_PER_S,
    x: (cpuTicks(pids.x) - before.x) / TICKS_PER_S,
  };
}

interface Field {
  what: string;
  role: string;
  name: string;
  open(app: App): Promise<void>;
}

const FIELDS: Field[] = [
  { what: `the session title filter (${SESSIONS} sessions)`, role: 'searchbox', name: 'Filter by title', open: (app) => app.clickRole('tab', 'Sessions') },
  { what: 'the session content search', role: 'searchbox', name: 'Search session contents', open: (app) => app.clickRole('tab', 'Sessions') },
  { what: 'the file name search', role: 'searchbox', name: 'Find a file by name', open: (app) => app.clickRole('tab', 'Files') },
  { what: 'the commit message editor', role: 'textbox', name: 'Commit message', open: (app) => app.clickRole('tab', 'Git') },
  {
    what: 'the command palette',
    role: 'combobox',
    name: 'Command palette',
    async open(app) {
      if (!(await app.hasRole('combobox', 'Command palette'))) await app.keys('\uE009\uE008p\uE000');
    },
  },
  // Last: what it holds becomes the project folder once the focus leaves it.
  { what: 'a plain input (the project folder)', role: 'textbox', name: 'Project folder', open: (app) => app.clickRole('tab', 'Terminals') },
];

function homeFiles(home: string): Record<string, string> {
  const files: Record<string, string> = {};
  for (let i = 0; i < SESSIONS; i++) {
    const project = `${home}/projects/p${i % 40}`;
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    files[claudePath(project, id)] = claudeTranscript(id, project, [{ user: `Session number ${i}: look at module ${i % 97}`, assistant: 'Looked.' }]);
  }
  return files;
}

function project(home: string): string {
  const dir = join(home, 'proj');
  mkdirSync(join(dir, 'src'), { recursive: true });
  const git = (...a: string[]) => execFileSync('git', a, { cwd: dir });
  git('init', '-q', '-b', 'main');
  for (let i = 0; i < 200; i++) writeFileSync(join(dir, 'src', `file${i}.txt`), `file ${i}\n`);
  git('add', '-A');
  git('-c', 'user.name=Bench', '-c', 'user.email=bench@example.invalid', 'commit', '-q', '-m', 'base');
  writeFileSync(join(dir, 'staged.txt'), 'to commit\n');
  git('add', 'staged.txt');
  return dir;
}

const seconds = (v: number) => v.toFixed(2).padStart(6);

async function main(): Promise<void> {
  const skip = skipReason();
  if (skip) {
    console.log(`bench_frontend_typing skipped: ${skip}`);
    return;
  }
  const xvfb = await Xvfb.start();
  const app = new App(xvfb);
  try {
    await app.start({ noGpu: true, env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' }, homeFiles: homeFiles(app.home) });
    const dir = project(app.home);
    await app.script("localStorage.setItem('tarnlex.projectPath', arguments[0]); return true", dir);
    await app.reload();
    await app.waitReady();
    await app.clickRole('tab', 'Sessions');
    await waitFor(`all ${SESSIONS} sessions listed`, () => app.script<boolean>(`return document.querySelector('.list-count')?.textContent.startsWith('${SESSIONS} ')`), 600000, true);

    const pids = app.processIds();
    const web = pids.filter((p) => processName(p).startsWith('WebKitWebProces')).sort((a, b) => a - b)[0];
    const core = pids.find((p) => processName(p) === 'tarnlex');
    const x = childrenOf(process.pid).find((p) => processName(p) === 'Xvfb');
    if (!web || !core || !x) throw new Error('the web process, the application or the X server was not found');
    const procs = { web, app: core, x };

    console.log(`CPU seconds per ${KEYS} keys at ${PACE_MS} ms (medians of ${ROUNDS}): typing, and over as long with nothing typed`);
    console.log(`${'field'.padEnd(46)}    web    app   Xvfb | idle: web    app   Xvfb`);
    for (const f of FIELDS) {
      const typed: Measured[] = [];
      const idle: Measured[] = [];
      for (let round = 0; round < ROUNDS; round++) {
        await f.open(app);
        await app.typeRole(f.role, f.name, CLEAR, undefined, { perKeyMs: 0 });
        await delay(1000);
        let wall = 0;
        typed.push(
          await cpuOf(procs, async () => {
            const t = performance.now();
            await app.typeRole(f.role, f.name, TYPED, undefined, { perKeyMs: PACE_MS });
            await app.responseTime(10000);
            wall = performance.now() - t;
          }),
        );
        const text = await app.fieldText(f.role, f.name);
        if (text !== TYPED) throw new Error(`${f.what} holds ${JSON.stringify(text)}, not the ${KEYS} keys typed`);
        idle.push(await cpuOf(procs, () => delay(wall)));
      }
      const m = (list: Measured[], k: keyof Measured) => seconds(median(list.map((v) => v[k])));
      console.log(`${f.what.padEnd(46)} ${m(typed, 'web')} ${m(typed, 'app')} ${m(typed, 'x')} |     ${m(idle, 'web')} ${m(idle, 'app')} ${m(idle, 'x')}`);
      await app.keys('\uE00C', { perKeyMs: 0 });
    }
  } finally {
    await app.stop();
    await xvfb.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
