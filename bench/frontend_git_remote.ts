// The git and remote hosts views in the real window (tarnlex under Xvfb through WebKitWebDriver):
//  - a repository of 20,000 commits with 5,000 changed files: time from choosing the folder to
//    the changes listed, to the whole history loaded, and a scroll through it a screen at a time;
//  - the remote file list of a folder of 10,000 entries on the SSH tests' sshd: time from asking
//    for the folder to its rows.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { App, skipReason, waitFor, Xvfb } from '../frontend/tests/window/harness';
import { Sshd } from '../frontend/tests/window/sshd';

const COMMITS = Number(process.env.TARNLEX_BENCH_COMMITS ?? 20000);
const CHANGED = Number(process.env.TARNLEX_BENCH_CHANGED ?? 5000);
const ENTRIES = Number(process.env.TARNLEX_BENCH_ENTRIES ?? 10000);

function row(name: string, value: string): void {
  console.log(`${name.padEnd(52)} ${value}`);
}

// Commits written by fast-import (seconds, not minutes), then every file changed in the tree.
function makeRepo(dir: string): void {
  const git = (args: string[], input?: string) => execFileSync('git', args, { cwd: dir, input, maxBuffer: 1 << 30 });
  git(['init', '-q', '-b', 'main']);
  const parts: string[] = [];
  const files = Array.from({ length: CHANGED }, (_, i) => `M 644 inline src/f${i}.txt\ndata 6\nline0\n`).join('');
  for (let i = 1; i <= COMMITS; i++) {
    const msg = `Commit number ${i}`;
    parts.push(`commit refs/heads/main\ncommitter Bench <bench@example.invalid> ${1700000000 + i} +0000\ndata ${msg.length}\n${msg}\n${i === 1 ? files : `M 644 inline log.txt\ndata ${String(i).length + 1}\n${i}\n`}\n`);
  }
  git(['fast-import', '--quiet'], parts.join(''));
  git(['checkout', '-q', '-f', 'main']);
  for (let i = 0; i < CHANGED; i++) writeFileSync(join(dir, 'src', `f${i}.txt`), 'line0\nchanged\n');
}

async function gitBench(app: App, repo: string): Promise<void> {
  await app.clickRole('tab', 'Git');
  const t0 = Date.now();
  await app.typeRole('textbox', 'Project folder', `${repo}\uE007`, undefined, { fast: true });
  // The header row and the files, 26 pixels each.
  await waitFor('the changes listed', () => app.script<boolean>(`return document.querySelector('.changes .vlist-inner')?.style.height === '${(CHANGED + 1) * 26}px'`), 600000, true);
  row(`git: ${CHANGED} changed files listed`, `${Date.now() - t0} ms`);

  const t1 = Date.now();
  await app.clickRole('tab', 'History');
  const list = '[role=listbox][aria-label="Commit history"]';
  const height = () => app.script<number>(`return document.querySelector('${list}')?.scrollHeight ?? 0`);
  await waitFor('the first history', async () => (await height()) > 0, 600000, true);
  // "Load more" raises the limit fourfold until the whole history is in the list.
  while ((await height()) < COMMITS * 28) {
    const before = await height();
    await app.clickRole('button', 'Load more');
    await waitFor('more history', async () => (await height()) > before, 600000, true);
  }
  row(`git: all ${COMMITS} commits in the history`, `${Date.now() - t1} ms`);
  await app.setScriptTimeout(600000);
  const scroll = await app.script<{ ms: number; steps: number; worst: number }>(`return (async () => {
    const el = document.querySelector('${list}');
    let steps = 0, worst = 0;
    const start = performance.now();
    while (el.scrollTop + el.clientHeight < el.scrollHeight - 1) {
      const s = performance.now();
      el.scrollTop += el.clientHeight;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      worst = Math.max(worst, performance.now() - s);
      steps++;
    }
    return { ms: performance.now() - start, steps, worst };
  })()`);
  row('git: scroll through the history', `${scroll.ms.toFixed(0)} ms for ${scroll.steps} screens, ${(scroll.ms / scroll.steps).toFixed(1)} ms a screen, worst ${scroll.worst.toFixed(1)} ms`);
}

async function remoteBench(app: App, sshd: Sshd): Promise<void> {
  const big = join(sshd.info.home, 'big');
  mkdirSync(big);
  for (let i = 0; i < ENTRIES; i++) writeFileSync(join(big, `entry-${i}.txt`), '');
  await app.clickRole('tab', 'Remote hosts');
  await sshd.saveHost(app, 'bench');
  await app.clickRole('button', 'Connect');
  await app.clickRole('button', 'Trust and connect', { role: 'dialog', name: 'Unknown host key: trust it and connect?' });
  await app.byRole('button', 'Disconnect');
  await app.clickRole('tab', 'Files', { role: 'tablist', name: 'Host sections' });
  await app.byRole('textbox', 'Current folder');
  const t0 = Date.now();
  await app.clearRole('textbox', 'Current folder');
  await app.typeRole('textbox', 'Current folder', `${big}\uE007`, undefined, { fast: true });
  await waitFor(`${ENTRIES} entries listed`, () => app.script<boolean>(`return document.querySelector('[aria-label="Files"] .vlist-inner')?.style.height === '${ENTRIES * 28}px'`), 600000, true);
  row(`remote files: a folder of ${ENTRIES} entries listed`, `${Date.now() - t0} ms`);
}

async function main(): Promise<void> {
  const skip = skipReason();
  if (skip) {
    console.log(`bench_frontend_git_remote skipped: ${skip}`);
    return;
  }
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-bench-git-'));
  const repo = join(root, 'repo');
  mkdirSync(repo);
  makeRepo(repo);
  const sshd = await Sshd.start();
  const xvfb = await Xvfb.start();
  const app = new App(xvfb);
  try {
    await app.start({ noGpu: true });
    await gitBench(app, repo);
    if (sshd.info.skip) console.log(`remote files skipped: ${sshd.info.skip}`);
    else await remoteBench(app, sshd);
  } finally {
    await app.stop();
    await xvfb.stop();
    await sshd.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
