// A private session bus with the stand-in tray host on it (build/test-bin/tray_probe): an
// application started on that bus registers its tray icon there, and the probe prints the menu
// and clicks an entry each time the test writes its ready file. The probe's own command only
// keeps it running, and dies with it.
import { type ChildProcess } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { BUILD_DIR, spawnOwned, stopChild, waitFor } from './harness';

export const TRAY_PROBE = join(BUILD_DIR, 'test-bin', 'tray_probe');

type Line = Record<string, unknown>;

function readLines(child: ChildProcess, into: string[]): void {
  let buf = '';
  child.stdout!.on('data', (d: Buffer) => {
    buf += d.toString();
    for (let at = buf.indexOf('\n'); at >= 0; at = buf.indexOf('\n')) {
      into.push(buf.slice(0, at));
      buf = buf.slice(at + 1);
    }
  });
}

export class TrayHost {
  private busLines: string[] = [];
  private probeLines: string[] = [];
  private bus: ChildProcess | null = null;
  private probe: ChildProcess | null = null;
  address = '';

  constructor(private dir: string) {}

  // `clicks`: the labels clicked, one for each ready file.
  async start(clicks: string[]): Promise<void> {
    // Its complaint that it may not raise its file limit is no concern here.
    this.bus = spawnOwned('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    readLines(this.bus, this.busLines);
    this.address = await waitFor('the bus address', async () => this.busLines[0]);
    const args = ['--ready-file', join(this.dir, 'tray-ready'), ...clicks.flatMap((c) => ['--click', c]), '--', 'setpriv', '--pdeathsig', 'KILL', '--', 'tail', '-f', '/dev/null'];
    this.probe = spawnOwned(TRAY_PROBE, args, { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.address }, stdio: ['ignore', 'pipe', 'inherit'] });
    readLines(this.probe, this.probeLines);
  }

  lines(): Line[] {
    return this.probeLines.map((l) => JSON.parse(l) as Line);
  }

  // Reads the menu and clicks the next label; answers the menu as read and whether the label was there.
  async readAndClick(): Promise<{ menu: Line; clicked: boolean }> {
    const before = this.probeLines.length;
    writeFileSync(join(this.dir, 'tray-ready'), '');
    await waitFor('the probe to read the menu', async () => !existsSync(join(this.dir, 'tray-ready')));
    const answer = await waitFor('the click or its miss', async () => {
      const fresh = this.lines().slice(before);
      return fresh.some((l) => 'clicked' in l || 'no_such_entry' in l) ? fresh : null;
    });
    const menu = answer.find((l) => 'menu' in l)!.menu as Line;
    return { menu, clicked: answer.some((l) => 'clicked' in l) };
  }

  async stop(): Promise<void> {
    await stopChild(this.probe);
    await stopChild(this.bus);
  }
}
