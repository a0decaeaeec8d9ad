// The workbench in the real window (tarnlex under Xvfb through WebKitWebDriver):
//  - page load to the tool list shown, over several reloads;
//  - 50 MB of output through a shell terminal into xterm.js until the last line is on screen,
//    against the same output through a PTY alone (util-linux `script` reading it).
import { spawnSync } from 'node:child_process';

import { App, skipReason, Xvfb } from '../frontend/tests/window/harness';

const RELOADS = Number(process.env.TARNLEX_BENCH_RELOADS ?? 5);
const OUTPUT_BYTES = Number(process.env.TARNLEX_BENCH_MB ?? 50) * 1_000_000;
const LINE = 100;  // 99 characters and a line end
const COMMAND = `head -c ${(OUTPUT_BYTES / LINE) * (LINE - 1)} /dev/zero | tr '\\0' x | fold -w ${LINE - 1}; echo; echo END-$((40+2))`;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function row(name: string, ms: number, extra = ''): void {
  console.log(`${name.padEnd(44)} ${ms.toFixed(0).padStart(8)} ms ${extra}`);
}

async function main(): Promise<void> {
  const skip = skipReason();
  if (skip) {
    console.log(`bench_frontend_workbench skipped: ${skip}`);
    return;
  }
  const xvfb = await Xvfb.start();
  const app = new App(xvfb);
  try {
    await app.start({ ptyHost: true });
    const loads: number[] = [];
    for (let i = 0; i < RELOADS; i++) {
      await app.reload();
      await app.waitReady();
      loads.push(Number(await app.script<string>('return document.body.dataset.toolsShownAt')));
    }
    row('page load to tool list shown (median)', median(loads), `[${loads.join(', ')}]`);

    await app.clickRole('button', 'New shell terminal');
    await app.waitScreen('the shell prompt', (text) => /[$#]\s*$/m.test(text));
    const started = Date.now();
    await app.typeInTerminal(`${COMMAND}\uE007`, { fast: true });
    try {
      await app.waitScreen('the last line', (text) => /^END-42$/m.test(text), Number(process.env.TARNLEX_BENCH_WAIT_MS ?? 600000), true);
    } catch (e) {
      console.error(await app.screenText());
      console.error((await app.messages()).join('\n'));
      throw e;
    }
    const terminalMs = Date.now() - started;
    row(`${OUTPUT_BYTES / 1e6} MB shell output into xterm.js`, terminalMs, `${(OUTPUT_BYTES / 1e6 / (terminalMs / 1000)).toFixed(1)} MB/s`);
  } finally {
    await app.stop();
    await xvfb.stop();
  }

  const t0 = Date.now();
  const alone = spawnSync('script', ['-q', '-e', '-c', COMMAND, '/dev/null'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const ptyMs = Date.now() - t0;
  if (alone.status !== 0) throw new Error(`script exited with ${alone.status}`);
  row(`${OUTPUT_BYTES / 1e6} MB through the PTY alone (script)`, ptyMs, `${(OUTPUT_BYTES / 1e6 / (ptyMs / 1000)).toFixed(1)} MB/s`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
