// The views in the real window (tarnlex under Xvfb through WebKitWebDriver), on data made in the
// application's temporary HOME:
//  - the sessions view with 10,000 sessions: time to the first rows, to all of them listed, and
//    a scroll through the whole list a screen at a time;
//  - a 20 MB transcript: time from choosing it to its first screen of messages (read a page at
//    a time, so the page never takes the whole transcript);
//  - PSS of all the application's processes (application, web processes, PTY host) with the
//    terminals and the sessions view open, against 250 MiB: at once, and settled 12 s later.
import { readFileSync } from 'node:fs';

import { claudePath, claudeTranscript } from '../frontend/tests/window/fixtures';
import { App, processName, skipReason, waitFor, Xvfb } from '../frontend/tests/window/harness';

const SESSIONS = Number(process.env.TARNLEX_BENCH_SESSIONS ?? 10000);
const BIG_MB = Number(process.env.TARNLEX_BENCH_TRANSCRIPT_MB ?? 20);
const PSS_LIMIT_MIB = 250;
const SETTLE_MS = 12000;

function row(name: string, value: string): void {
  console.log(`${name.padEnd(52)} ${value}`);
}

function sessionFiles(home: string): Record<string, string> {
  const files: Record<string, string> = {};
  for (let i = 0; i < SESSIONS; i++) {
    const project = `${home}/projects/p${i % 40}`;
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    files[claudePath(project, id)] = claudeTranscript(id, project, [{ user: `Session number ${i}: look at module ${i % 97}`, assistant: 'Looked.' }]);
  }
  // One big transcript: long assistant answers until it passes BIG_MB.
  const bigProject = `${home}/projects/big`;
  const answer = 'The quick brown fox jumps over the lazy dog. '.repeat(60);
  const turns = Array.from({ length: Math.ceil((BIG_MB * 1_000_000) / (answer.length + 400)) }, (_, i) => ({ user: `Big question ${i}`, assistant: `${i}: ${answer}` }));
  files[claudePath(bigProject, 'bbbbbbbb-0000-4000-8000-000000000020')] = claudeTranscript('bbbbbbbb-0000-4000-8000-000000000020', bigProject, [
    { user: 'The twenty megabyte transcript', assistant: 'Here it starts.' },
    ...turns,
  ]);
  return files;
}

function pssKiB(pid: number): number {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

async function main(): Promise<void> {
  const skip = skipReason();
  if (skip) {
    console.log(`bench_frontend_views skipped: ${skip}`);
    return;
  }
  const xvfb = await Xvfb.start();
  const app = new App(xvfb);
  try {
    await app.start({ ptyHost: true, noGpu: true, homeFiles: sessionFiles(app.home) });
    await app.clickRole('button', 'New shell terminal');
    await app.waitScreen('the shell prompt', (text) => /[$#]\s*$/m.test(text));

    const t0 = Date.now();
    await app.clickRole('tab', 'Sessions');
    const list = '[role=listbox][aria-label="Session list"]';
    await waitFor('the first rows', () => app.script<boolean>(`return !!document.querySelector('${list} .session-row')`), 600000, true);
    row('sessions view: first rows', `${Date.now() - t0} ms`);
    await waitFor(`all ${SESSIONS} sessions listed`, () => app.script<boolean>(`return document.querySelector('.list-count')?.textContent.startsWith('${SESSIONS + 1} ')`), 600000, true);
    row(`sessions view: all ${SESSIONS + 1} listed`, `${Date.now() - t0} ms`);

    // A screen at a time to the end, each step waiting for the rows of that place to be drawn.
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
    row('sessions view: scroll through the list', `${scroll.ms.toFixed(0)} ms for ${scroll.steps} screens, ${(scroll.ms / scroll.steps).toFixed(1)} ms a screen, worst ${scroll.worst.toFixed(1)} ms`);

    await app.typeRole('searchbox', 'Filter by title', 'twenty megabyte');
    const t1 = Date.now();
    await app.clickRole('option', 'The twenty megabyte transcript', { role: 'listbox', name: 'Session list' });
    await waitFor('the first screen of the big transcript', () => app.script<boolean>("return !!document.querySelector('.transcript .message')"), 600000, true);
    row(`transcript of ${BIG_MB} MB: first screen`, `${Date.now() - t1} ms`);

    const pss = (when: string) => {
      const pids = app.processIds();
      for (const pid of pids) row(`  PSS of ${processName(pid)} (${pid})`, `${(pssKiB(pid) / 1024).toFixed(1)} MiB`);
      const total = pids.reduce((sum, pid) => sum + pssKiB(pid), 0) / 1024;
      row(`PSS of ${pids.length} processes ${when}`, `${total.toFixed(0)} MiB (limit ${PSS_LIMIT_MIB} MiB${total > PSS_LIMIT_MIB ? ', OVER' : ''})`);
    };
    pss('(terminals and sessions open)');
    // Again once the work the open left behind (the archive copy, the page's garbage, the web
    // processes' memory-pressure checks) has had its time.
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    pss(`(the same, ${SETTLE_MS / 1000} s later)`);
  } finally {
    await app.stop();
    await xvfb.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
