// An agent's side of the stdio MCP bridge: tarnlex-mcp started as an agent CLI starts it, for one
// session id, spoken to in newline-delimited JSON-RPC.
import { spawn, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { BUILD_DIR, stopChild, waitFor } from './harness';
import { machineLoad } from './machine';

// A tool call may open a browser tab on a loaded machine: the bound only ends a bridge that hangs.
const REPLY_MS = 180000;

export interface ToolResult {
  isError: boolean;
  text: string;
}

interface Reply {
  id: number;
  result?: { isError?: boolean; content?: { type: string; text?: string }[] };
  error?: { code: number; message: string };
}

export class McpStdio {
  private nextId = 1;
  private pending = new Map<number, { resolve: (r: Reply) => void; reject: (e: Error) => void }>();
  private stderr = '';

  private constructor(private child: ChildProcess) {
    createInterface({ input: child.stdout! }).on('line', (line) => {
      const reply = JSON.parse(line) as Reply;
      this.pending.get(reply.id)?.resolve(reply);
      this.pending.delete(reply.id);
    });
    child.stderr!.on('data', (d: Buffer) => (this.stderr += d.toString()));
    child.on('exit', (code) => {
      for (const { reject } of this.pending.values()) reject(new Error(`tarnlex-mcp exited (${code}): ${this.stderr}`));
      this.pending.clear();
    });
  }

  // The bridge for the application whose endpoint file is given, calling as the session.
  static async start(endpointFile: string, sessionId: string): Promise<McpStdio> {
    const child = spawn(join(BUILD_DIR, 'bin', 'tarnlex-mcp'), [], {
      env: { PATH: process.env.PATH, TARNLEX_RPC_ENDPOINT: endpointFile, TARNLEX_SESSION_ID: sessionId },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const mcp = new McpStdio(child);
    await mcp.request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'window-test', version: '1' } });
    mcp.child.stdin!.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
    return mcp;
  }

  // A request the bridge never answers fails the scenario with its method.
  private request(method: string, params: unknown): Promise<Reply> {
    const id = this.nextId++;
    return new Promise<Reply>((resolve, reject) => {
      const bound = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`tarnlex-mcp did not answer ${method} in ${REPLY_MS / 1000} s\n${machineLoad()}`));
      }, REPLY_MS);
      const settle = (fn: () => void) => {
        clearTimeout(bound);
        fn();
      };
      this.pending.set(id, { resolve: (r) => settle(() => resolve(r)), reject: (e) => settle(() => reject(e)) });
      this.child.stdin!.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  }

  // A tool's text result; a protocol error fails the call.
  async call(name: string, args: Record<string, unknown>): Promise<ToolResult> {
    const reply = await this.request('tools/call', { name, arguments: args });
    if (reply.error) throw new Error(`${name}: ${reply.error.code} ${reply.error.message}`);
    return { isError: reply.result?.isError ?? false, text: reply.result?.content?.map((c) => c.text ?? '').join('') ?? '' };
  }

  // Its input closed, the bridge ends; it is awaited so no process outlives the test, and one
  // that does not end within the bound is stopped.
  async close(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin!.end();
    await waitFor('tarnlex-mcp to exit', async () => this.child.exitCode !== null || this.child.signalCode !== null, 30000).catch(() => stopChild(this.child));
  }
}
