// Tarnlex MCP bridge for Pi.
//
// Pi has no MCP client of its own; this extension gives it one. At Pi's start it reads two server
// lists from the agent folder (the folder above this file's "extensions" folder), connects to
// every enabled server and registers each server's tools as Pi tools named
// "<server>__<tool>".
//
//   tarnlex-mcp-bridge.json  Tarnlex's own MCP endpoint. Tarnlex rewrites this file whole whenever
//                            you connect Pi to it or its token changes.
//   pi-mcp-servers.json      the servers you add for Pi in Tarnlex (or by hand).
//
// They are two files so that reconnecting Tarnlex never loses your own servers. When both list
// a server of the same name, the one in tarnlex-mcp-bridge.json wins.
//
// To remove the bridge completely, delete this file and the two JSON files above.
// Tarnlex writes this file whole; edits made here are lost at its next write.

import { spawn, type ChildProcess } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

type Json = unknown;

interface ServerEntry {
  name?: unknown;
  serverType?: unknown;
  command?: unknown;
  args?: unknown;
  env?: unknown;
  url?: unknown;
  headers?: unknown;
  disabled?: unknown;
}

interface ToolResult {
  content: Json[];
  details: Record<string, never>;
}

interface ToolDefinition {
  name: string;
  description: string;
  parameters: Json;
  execute(toolCallId: string, params: Json): Promise<ToolResult>;
}

interface ExtensionApi {
  registerTool(tool: ToolDefinition): void;
}

// Time limits in milliseconds. Pi passes none; the defaults are the bridge's own.
export interface BridgeLimits {
  stdioRequestMs: number;
  httpInitializeMs: number;
  httpNotificationMs: number;
  httpRequestMs: number;
}

const DEFAULT_LIMITS: BridgeLimits = {
  stdioRequestMs: 30_000,
  httpInitializeMs: 30_000,
  httpNotificationMs: 10_000,
  httpRequestMs: 60_000,
};

const PROTOCOL_VERSION = "2025-06-18";
const CLIENT_INFO = { name: "tarnlex-pi-bridge", version: "1.0.0" };
const ENDPOINT_FILE = "tarnlex-mcp-bridge.json";
const USER_FILE = "pi-mcp-servers.json";

function log(line: string): void {
  process.stderr.write(`[tarnlex-mcp] ${line}\n`);
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function stringMap(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (value && typeof value === "object" && !Array.isArray(value)) {
    for (const [key, item] of Object.entries(value as Record<string, unknown>)) {
      if (typeof item === "string") out[key] = item;
    }
  }
  return out;
}

function stringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

// A missing, unreadable or malformed list is empty, so Pi always starts.
function readServers(file: string): ServerEntry[] {
  try {
    const doc = JSON.parse(readFileSync(file, "utf8"));
    const servers = doc && typeof doc === "object" ? doc.servers : undefined;
    return Array.isArray(servers) ? servers.filter((s) => s && typeof s === "object") : [];
  } catch {
    return [];
  }
}

interface McpClient {
  start(): Promise<void>;
  request(method: string, params: Json): Promise<any>;
  stop(): void;
}

function requestError(message: unknown): Error {
  return new Error(typeof message === "string" ? message : JSON.stringify(message));
}

class StdioClient implements McpClient {
  private child: ChildProcess | undefined;
  private nextId = 1;
  private buffer = "";
  private readonly pending = new Map<number, { resolve: (v: any) => void; reject: (e: Error) => void }>();

  constructor(private readonly entry: ServerEntry, private readonly limits: BridgeLimits) {}

  async start(): Promise<void> {
    if (typeof this.entry.command !== "string" || this.entry.command === "") throw new Error("缺少启动命令");
    const child = spawn(this.entry.command, stringList(this.entry.args), {
      env: { ...process.env, ...stringMap(this.entry.env) },
      stdio: ["pipe", "pipe", "pipe"],
      windowsHide: true,
    });
    this.child = child;
    // Pi's non-interactive mode must be able to end while servers still run.
    child.unref();
    for (const stream of [child.stdin, child.stdout, child.stderr]) {
      (stream as unknown as { unref?: () => void } | null)?.unref?.();
      stream?.on("error", () => {});
    }
    child.stderr?.resume();
    child.stdout?.setEncoding("utf8");
    child.stdout?.on("data", (chunk: string) => this.receive(chunk));
    child.on("error", (error) => this.failAll(error));
    child.on("exit", (code, signal) => this.failAll(new Error(`进程已退出 (${signal ?? code})`)));
    await this.request("initialize", {
      protocolVersion: PROTOCOL_VERSION,
      capabilities: {},
      clientInfo: CLIENT_INFO,
    });
    this.send({ jsonrpc: "2.0", method: "notifications/initialized", params: {} });
  }

  request(method: string, params: Json): Promise<any> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method} 超时`));
      }, this.limits.stdioRequestMs);
      this.pending.set(id, {
        resolve: (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        reject: (error) => {
          clearTimeout(timer);
          reject(error);
        },
      });
      this.send({ jsonrpc: "2.0", id, method, params });
    });
  }

  stop(): void {
    try {
      this.child?.kill();
    } catch {
      // already gone
    }
  }

  private send(message: Json): void {
    this.child?.stdin?.write(`${JSON.stringify(message)}\n`);
  }

  private receive(chunk: string): void {
    this.buffer += chunk;
    let newline: number;
    while ((newline = this.buffer.indexOf("\n")) >= 0) {
      const line = this.buffer.slice(0, newline).trim();
      this.buffer = this.buffer.slice(newline + 1);
      if (line === "") continue;
      let message: any;
      try {
        message = JSON.parse(line);
      } catch {
        continue;  // servers may log on standard output
      }
      if (!message || typeof message.id !== "number") continue;
      const waiter = this.pending.get(message.id);
      if (!waiter) continue;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(requestError(message.error.message));
      else waiter.resolve(message.result);
    }
  }

  private failAll(error: Error): void {
    for (const waiter of this.pending.values()) waiter.reject(error);
    this.pending.clear();
  }
}

// MCP streamable HTTP: one POST per message, no connection held.
class HttpClient implements McpClient {
  private nextId = 1;
  private sessionId: string | undefined;

  constructor(private readonly entry: ServerEntry, private readonly limits: BridgeLimits) {}

  async start(): Promise<void> {
    const message = {
      jsonrpc: "2.0",
      id: this.nextId++,
      method: "initialize",
      params: { protocolVersion: PROTOCOL_VERSION, capabilities: {}, clientInfo: CLIENT_INFO },
    };
    const response = await this.post("initialize", message, this.limits.httpInitializeMs);
    if (response.status < 200 || response.status > 299) throw new Error(`initialize HTTP ${response.status}`);
    const session = response.headers.get("mcp-session-id");
    if (session) this.sessionId = session;
    const answer = parseBody(await response.text());
    if (answer && answer.error) throw requestError(answer.error.message);
    try {
      const sent = await this.post(
        "notifications/initialized",
        { jsonrpc: "2.0", method: "notifications/initialized" },
        this.limits.httpNotificationMs,
      );
      await sent.body?.cancel();
    } catch {
      // a server that ignores notifications is still usable
    }
  }

  async request(method: string, params: Json): Promise<any> {
    const message = { jsonrpc: "2.0", id: this.nextId++, method, params };
    const response = await this.post(method, message, this.limits.httpRequestMs);
    if (response.status < 200 || response.status > 299) throw new Error(`${method} HTTP ${response.status}`);
    const answer = parseBody(await response.text());
    if (answer && answer.error) throw requestError(answer.error.message);
    return answer ? answer.result : undefined;
  }

  stop(): void {}

  private async post(method: string, message: Json, limitMs: number): Promise<Response> {
    const headers = new Headers();
    headers.set("content-type", "application/json");
    headers.set("accept", "application/json, text/event-stream");
    for (const [key, value] of Object.entries(stringMap(this.entry.headers))) headers.set(key, value);
    if (this.sessionId) headers.set("mcp-session-id", this.sessionId);
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), limitMs);
    try {
      return await fetch(String(this.entry.url), {
        method: "POST",
        headers,
        body: JSON.stringify(message),
        signal: abort.signal,
      });
    } catch (error) {
      throw abort.signal.aborted ? new Error(`${method} 超时`) : error;
    } finally {
      clearTimeout(timer);
    }
  }
}

// An answer body: empty is none; an event stream carries its JSON after the last "data: ".
function parseBody(body: string): any {
  const text = body.trim();
  if (text === "") return undefined;
  const marker = text.lastIndexOf("data: ");
  if (marker >= 0) {
    const rest = text.slice(marker + "data: ".length);
    const end = rest.search(/\r?\n/);
    return JSON.parse(end >= 0 ? rest.slice(0, end) : rest);
  }
  return JSON.parse(text);
}

function toolResult(result: any): ToolResult {
  const content = result && Array.isArray(result.content) ? result.content : [{ type: "text", text: "(空响应)" }];
  return { content, details: {} };
}

async function bridgeServer(pi: ExtensionApi, entry: ServerEntry, type: string, limits: BridgeLimits): Promise<void> {
  const name = entry.name as string;
  const client: McpClient = type === "http" || type === "sse" ? new HttpClient(entry, limits) : new StdioClient(entry, limits);
  try {
    await client.start();
    const listed = await client.request("tools/list", {});
    const tools: any[] = listed && Array.isArray(listed.tools) ? listed.tools : [];
    for (const tool of tools) {
      const toolName = String(tool.name);
      pi.registerTool({
        name: `${name}__${toolName}`,
        description: typeof tool.description === "string" && tool.description !== "" ? tool.description : toolName,
        parameters: tool.inputSchema ?? { type: "object", properties: {} },
        execute: async (_toolCallId: string, params: Json) =>
          toolResult(await client.request("tools/call", { name: toolName, arguments: params ?? {} })),
      });
    }
    log(`${name}(${type}): 已注册 ${tools.length} 个工具`);
  } catch (error) {
    log(`${name}(${type}) 桥接失败: ${errorText(error)}`);
    client.stop();
  }
}

export default async function tarnlexMcpBridge(pi: ExtensionApi, limits: Partial<BridgeLimits> = {}): Promise<void> {
  const effective: BridgeLimits = { ...DEFAULT_LIMITS, ...limits };
  const agentDir = dirname(dirname(fileURLToPath(import.meta.url)));
  const entries = [...readServers(join(agentDir, ENDPOINT_FILE)), ...readServers(join(agentDir, USER_FILE))].filter(
    (entry) => typeof entry.name === "string" && entry.name !== "" && (entry.disabled === undefined || entry.disabled === false),
  );
  if (entries.length === 0) {
    log("没有已启用的 MCP server，跳过");
    return;
  }
  const seen = new Set<string>();
  for (const entry of entries) {
    const name = entry.name as string;
    if (seen.has(name)) {
      log(`${name}: 重名，已跳过后一条`);
      continue;
    }
    seen.add(name);
    const type = typeof entry.serverType === "string" && entry.serverType !== "" ? entry.serverType : "stdio";
    await bridgeServer(pi, entry, type, effective);
  }
}
