#!/usr/bin/env node
// The official MCP client library timing tools/call, and the SDK's own servers answering the
// same for comparison. Prints {p50_ms, p95_ms}.
// argv: <SDK folder> compare <command> <env JSON> <tool> <calls> <warm-up>
//         (the command over stdio beside this script serving over stdio, their calls taken in
//         turns so both meet the same load; prints {bridge: {...}, reference: {...}} with the
//         start to the answered initialize as start_ms)
//       <SDK folder> http <url> <token> <tool> <calls> <warm-up>
//       <SDK folder> node-http - - <tool> <calls> <warm-up>    (this script serving over HTTP)
//       <SDK folder> serve                                     (the stdio server itself)
import { pathToFileURL, fileURLToPath } from "node:url";
import { join } from "node:path";
import http from "node:http";
import { randomUUID } from "node:crypto";

const [sdk, mode, target, access, tool, calls, warm] = process.argv.slice(2);
const load = (path) => import(pathToFileURL(join(sdk, "dist", "esm", path)).href);

// One tool answering a constant, as small a server as the library allows.
async function referenceServer() {
  const { McpServer } = await load("server/mcp.js");
  const server = new McpServer({ name: "reference", version: "1" });
  server.tool(tool ?? "ping", "answers a constant", async () => ({ content: [{ type: "text", text: '{"pong":true}' }] }));
  return server;
}

// Percentiles of a list of milliseconds.
function figures(times) {
  times.sort((a, b) => a - b);
  const at = (p) => times[Math.floor(p * (times.length - 1))];
  return { p50_ms: at(0.5), p95_ms: at(0.95) };
}

if (mode === "compare") {
  const { Client } = await load("client/index.js");
  const { StdioClientTransport } = await load("client/stdio.js");
  const sides = {
    bridge: { command: target, args: [], env: JSON.parse(access), stderr: "inherit" },
    reference: { command: process.execPath, args: [fileURLToPath(import.meta.url), sdk, "serve", "-", "-", tool] },
  };
  const clients = {};
  const result = {};
  for (const [name, spawn] of Object.entries(sides)) {
    const client = new Client({ name: "bench", version: "1" });
    const start = performance.now();
    await client.connect(new StdioClientTransport(spawn));
    result[name] = { start_ms: performance.now() - start };
    clients[name] = client;
  }
  const call = async (client) => {
    const answer = await client.callTool({ name: tool, arguments: {} });
    if (answer.isError) throw new Error(answer.content[0].text);
  };
  for (const client of Object.values(clients)) for (let i = 0; i < Number(warm); i++) await call(client);
  const times = { bridge: [], reference: [] };
  const round = 50;
  for (let done = 0; done < Number(calls); done += round)
    for (const [name, client] of Object.entries(clients))
      for (let i = 0; i < round; i++) {
        const start = performance.now();
        await call(client);
        times[name].push(performance.now() - start);
      }
  for (const name of Object.keys(clients)) {
    Object.assign(result[name], figures(times[name]));
    await clients[name].close();
  }
  process.stdout.write(JSON.stringify(result));
  process.exit(0);
} else if (mode === "serve") {
  const { StdioServerTransport } = await load("server/stdio.js");
  await (await referenceServer()).connect(new StdioServerTransport());
} else {
  const { Client } = await load("client/index.js");
  const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");
  let httpServer;
  let url = target;
  let headers = { Authorization: `Bearer ${access}` };
  if (mode === "node-http") {
    const { StreamableHTTPServerTransport } = await load("server/streamableHttp.js");
    const sessions = {};
    httpServer = http.createServer(async (req, res) => {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : undefined;
      let session = sessions[req.headers["mcp-session-id"]];
      if (!session) {
        session = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (id) => (sessions[id] = session),
        });
        await (await referenceServer()).connect(session);
      }
      await session.handleRequest(req, res, body);
    });
    await new Promise((resolve) => httpServer.listen(0, "127.0.0.1", resolve));
    url = `http://127.0.0.1:${httpServer.address().port}/mcp`;
    headers = {};
  }
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name: "bench", version: "1" });
  await client.connect(transport);
  const call = async () => {
    const result = await client.callTool({ name: tool, arguments: {} });
    if (result.isError) throw new Error(result.content[0].text);
  };
  for (let i = 0; i < Number(warm); i++) await call();
  const times = [];
  for (let i = 0; i < Number(calls); i++) {
    const start = performance.now();
    await call();
    times.push(performance.now() - start);
  }
  await client.close();
  httpServer?.close();
  process.stdout.write(JSON.stringify(figures(times)));
  process.exit(0);
}
