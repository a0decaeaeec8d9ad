// A private PulseAudio server for the voice scenarios: no system or user configuration, a null
// sink that test speech is played into, and a virtual microphone fed from that sink's monitor as
// the default source; a second microphone hears nothing. The application reaches it through
// PULSE_SERVER alone.
import { execFile, spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { stopChild, waitFor } from './harness';

const run = promisify(execFile);
// A client of the sound server that hangs ends the scenario.
const CLIENT_MS = 60000;
const SINK = 'speech';
const MIC = 'mic';
const QUIET = 'quiet';
// The microphones' names, as device lists show them, and their sources.
export const MICS = { speech: { label: 'Test microphone', source: MIC }, quiet: { label: 'Quiet microphone', source: `${QUIET}-mic` } };

export class PulseServer {
  private log = '';
  private constructor(
    readonly dir: string,
    private child: ChildProcess,
  ) {
    child.stderr!.on('data', (d: Buffer) => (this.log += d.toString()));
  }

  // Why the scenario cannot run here, or null.
  static missing(): string | null {
    for (const tool of ['pulseaudio', 'pactl', 'paplay'])
      if (spawnSync('which', [tool]).status !== 0) return `${tool} is not installed (Debian: pulseaudio, pulseaudio-utils)`;
    return null;
  }

  static async start(): Promise<PulseServer> {
    const dir = mkdtempSync(join(tmpdir(), 'tarnlex-pulse-'));
    for (const sub of ['run', 'state', 'config']) mkdirSync(join(dir, sub), { mode: 0o700 });
    // Its own runtime, state and cookie folders, and a bus address naming no socket: nothing of
    // the machine's or the user's sound set-up is read or touched.
    const env = {
      PATH: process.env.PATH,
      HOME: dir,
      XDG_RUNTIME_DIR: join(dir, 'run'),
      XDG_CONFIG_HOME: join(dir, 'config'),
      PULSE_RUNTIME_PATH: join(dir, 'run'),
      PULSE_STATE_PATH: join(dir, 'state'),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-session-bus')}`,
    };
    const socket = join(dir, 'native');
    // -n: no default script; only the modules named here are loaded.
    const child = spawn(
      'pulseaudio',
      [
        '-n',
        '--daemonize=no',
        '--exit-idle-time=-1',
        '--use-pid-file=no',
        '--log-target=stderr',
        '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
        '-L', `module-null-sink sink_name=${SINK}`,
        '-L', `module-virtual-source source_name=${MIC} master=${SINK}.monitor source_properties="device.description='${MICS.speech.label}'"`,
        '-L', `module-null-sink sink_name=${QUIET}`,
        '-L', `module-virtual-source source_name=${MICS.quiet.source} master=${QUIET}.monitor source_properties="device.description='${MICS.quiet.label}'"`,
      ],
      { env, stdio: ['ignore', 'ignore', 'pipe'] },
    );
    const server = new PulseServer(dir, child);
    try {
      await waitFor('the sound server to answer', async () => {
        if (child.exitCode !== null) throw new Error(`pulseaudio exited with ${child.exitCode}: ${server.log}`);
        return existsSync(socket) && (await server.pactl('info')).includes('Server Name');
      }, 60000);
      await server.pactl('set-default-source', MIC);
    } catch (e) {
      await server.stop();
      throw e;
    }
    return server;
  }

  get address(): string {
    return `unix:${join(this.dir, 'native')}`;
  }

  private async pactl(...args: string[]): Promise<string> {
    return (await run('pactl', ['--server', this.address, ...args], { encoding: 'utf8', timeout: CLIENT_MS })).stdout;
  }

  // Whether a client is recording from this source now.
  async recording(source: string): Promise<boolean> {
    const mic = (await this.pactl('list', 'short', 'sources')).split('\n').find((l) => l.split('\t')[1] === source)?.split('\t')[0];
    return !!mic && (await this.pactl('list', 'short', 'source-outputs')).split('\n').some((l) => l.split('\t')[1] === mic);
  }

  // A sound file played into the microphone; resolves once it has been played out.
  async play(file: string): Promise<void> {
    await run('paplay', ['--server', this.address, `--device=${SINK}`, file], { timeout: CLIENT_MS });
  }

  async stop(): Promise<void> {
    try {
      await stopChild(this.child);
    } finally {
      rmSync(this.dir, { recursive: true, force: true });
    }
  }
}
