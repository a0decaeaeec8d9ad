// The SSH tests' sshd for the window tests and benchmarks.
import { spawn, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';

import { BUILD_DIR, runSync, stopChild, waitFor, type App } from './harness';

// The SSH tests' own sshd (build/bin/tarnlex-test-sshd): its own host key, port and home; "rekey"
// gives it a new host key, "drop" cuts its connections.
export class Sshd {
  private lines: string[] = [];
  private constructor(private child: ChildProcess) {
    let buf = '';
    child.stdout!.on('data', (d: Buffer) => {
      buf += d.toString();
      for (let at = buf.indexOf('\n'); at >= 0; at = buf.indexOf('\n')) {
        this.lines.push(buf.slice(0, at));
        buf = buf.slice(at + 1);
      }
    });
  }
  info!: { port: number; user: string; home: string; clientKey: string; fingerprint: string; skip?: string };

  static async start(): Promise<Sshd> {
    const s = new Sshd(spawn(join(BUILD_DIR, 'bin', 'tarnlex-test-sshd'), [], { stdio: ['pipe', 'pipe', 'inherit'] }));
    s.info = await s.next();
    return s;
  }

  private async next<T>(): Promise<T> {
    const line = await waitFor('a line from the test sshd', async () => this.lines.shift(), 60000);
    return JSON.parse(line) as T;
  }

  async rekey(): Promise<string> {
    this.child.stdin!.write('rekey\n');
    return (await this.next<{ fingerprint: string }>()).fingerprint;
  }

  // Every open connection cut at once, as when the network goes away; the server listens on.
  async drop(): Promise<void> {
    this.child.stdin!.write('drop\n');
    await this.next<{ dropped: boolean }>();
  }

  // Saves this server as a host through the remote hosts view's form (the view is shown).
  async saveHost(app: App, name: string): Promise<void> {
    await app.clickRole('button', 'New host');
    await app.typeRole('textbox', 'Name', name);
    await app.typeRole('textbox', 'Address', '127.0.0.1');
    await app.clearRole('textbox', 'Port');
    await app.typeRole('textbox', 'Port', String(this.info.port));
    await app.typeRole('textbox', 'User', this.info.user);
    await app.typeRole('textbox', 'Key file path', this.info.clientKey);
    await app.clickRole('button', 'Save host');
  }

  // Runs a command on the server over SSH, as any client would.
  ssh(command: string): string {
    return runSync('ssh', ['-i', this.info.clientKey, '-p', String(this.info.port), '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', '-o', 'BatchMode=yes', `${this.info.user}@127.0.0.1`, command]);
  }

  // It ends when its input closes; one that does not within the bound is stopped.
  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin!.end();
    await waitFor('the test sshd to exit', async () => this.child.exitCode !== null || this.child.signalCode !== null, 30000).catch(() => stopChild(this.child));
  }
}
