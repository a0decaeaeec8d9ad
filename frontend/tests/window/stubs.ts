// Loopback stand-ins for the providers the agent CLIs talk to, shared by the window scenarios.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createServer, type IncomingMessage } from 'node:http';
import { join } from 'node:path';

// How much of the end of Codex's log a failure's report shows: lines, and characters of each.
const CODEX_LOG_LINES = 60;
const CODEX_LOG_WIDTH = 240;

// A streaming Messages endpoint for the chat: "zq-tool" asks for a Read of the project's note and
// then answers from its result; "zq-long" sends one delta and holds the stream open until the
// client goes away (an interrupt); "zq-command" suggests a shell command; anything else gets a
// short text. `asked` keeps the text of each request's messages, in order.
export async function streamingStub(notePath: string): Promise<{ url: string; asked: string[]; pictures: string[]; close: () => void }> {
  const asked: string[] = [];
  // The pictures of the conversation, each once, as "media type:base64 data".
  const pictures: string[] = [];
  const server = createServer((req: IncomingMessage, res) => {
    let body = '';
    req.on('data', (d: Buffer) => (body += d.toString()));
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url?.startsWith('/v1/messages') || req.url.includes('count_tokens')) {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"input_tokens":1}');
        return;
      }
      type Block = { type: string; text?: string; source?: { media_type?: string; data?: string } };
      const request = JSON.parse(body) as { messages: { role: string; content: string | Block[] }[] };
      const blocksOf = (m: (typeof request.messages)[number]) => (typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : m.content);
      const textOf = (blocks: { type: string; text?: string }[]) => blocks.filter((b) => b.type === 'text').map((b) => b.text ?? '').join('');
      const blocks = blocksOf(request.messages[request.messages.length - 1]);
      const text = textOf(blocks);
      const toolResult = blocks.some((b) => b.type === 'tool_result');
      for (const m of request.messages)
        for (const b of blocksOf(m) as Block[]) {
          const picture = `${b.source?.media_type}:${b.source?.data}`;
          if (b.type === 'image' && !pictures.includes(picture)) pictures.push(picture);
        }
      // The CLI may put its own context after the user's words: the whole conversation is kept.
      const whole = request.messages.map((m) => textOf(blocksOf(m))).join('\n');
      asked.push(whole);
      const send = (event: string, data: unknown) => res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      send('message_start', { type: 'message_start', message: { id: 'msg_stub', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5', content: [], stop_reason: null, usage: { input_tokens: 1, output_tokens: 1 } } });
      const textBlock = (index: number, t: string) => {
        send('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
        send('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: t } });
      };
      if (text.includes('zq-long')) {
        textBlock(0, 'A long answer begins');
        return;  // held open until the client gives up
      }
      let stop = 'end_turn';
      if (text.includes('zq-tool') && !toolResult) {
        send('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'toolu_stub1', name: 'Read', input: {} } });
        send('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify({ file_path: notePath }) } });
        stop = 'tool_use';
      } else {
        textBlock(0, toolResult ? 'The note was read' : whole.includes('zq-command') ? 'Run this:\n```bash\n$ npm test\n```' : 'Hello from the stub');
      }
      send('content_block_stop', { type: 'content_block_stop', index: 0 });
      send('message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 5 } });
      send('message_stop', { type: 'message_stop' });
      res.end();
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return { url: `http://127.0.0.1:${(server.address() as { port: number }).port}`, asked, pictures, close: () => server.close() };
}

// A Responses endpoint for Codex: a turn asks for the next of `commands` through the shell tool
// Codex offers (asking to leave the sandbox, so Codex's policy puts it to the user); once the tool
// has run it answers with the start of its output. `outputs` keeps each tool output it was sent;
// `requests` says in a line each request it got and what it answered, for a failure's report.
export async function responsesStub(commands: string[]): Promise<{ url: string; outputs: string[]; requests: string[]; close: () => void }> {
  const outputs: string[] = [];
  const requests: string[] = [];
  const started = Date.now();
  const server = createServer((req: IncomingMessage, res) => {
    let body = '';
    const heard = () => `+${((Date.now() - started) / 1000).toFixed(1)}s ${req.method} ${req.url} (${body.length} bytes)`;
    req.on('data', (d: Buffer) => (body += d.toString()));
    res.on('close', () => {
      if (!res.writableEnded) requests.push(`${heard()} closed unanswered`);
    });
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url?.endsWith('/responses')) {
        requests.push(`${heard()} -> 404`);
        res.writeHead(404, { 'Content-Type': 'application/json' }).end('{}');
        return;
      }
      type Tool = { type: string; name?: string };
      type Input = { type?: string; output?: unknown };
      const request = JSON.parse(body) as { model: string; tools?: Tool[]; input?: Input[] };
      const input = request.input ?? [];
      const calls = input.filter((i) => i.type === 'function_call').length;
      const last = input[input.length - 1];
      let seq = 0;
      const send = (type: string, data: Record<string, unknown>) =>
        res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: seq++, ...data })}\n\n`);
      const message = (text: string) => ({ type: 'message', id: `msg_${calls}`, status: 'completed', role: 'assistant', content: [{ type: 'output_text', text, annotations: [] }] });
      let item: Record<string, unknown>;
      if (last?.type === 'function_call_output') {
        const out = typeof last.output === 'string' ? last.output : JSON.stringify(last.output);
        outputs.push(out);
        item = message(`Ran: ${out.slice(0, 200)}`);
      } else {
        const cmd = commands[Math.min(calls, commands.length - 1)];
        const argsFor: Record<string, unknown> = {
          shell: { command: ['bash', '-lc', cmd], sandbox_permissions: 'require_escalated', justification: 'read the notes' },
          shell_command: { command: cmd, sandbox_permissions: 'require_escalated', justification: 'read the notes' },
          exec_command: { cmd, sandbox_permissions: 'require_escalated', justification: 'read the notes' },
        };
        const tool = (request.tools ?? []).find((t) => t.name && t.name in argsFor);
        item = tool
          ? { type: 'function_call', id: `fc_${calls}`, call_id: `call_${calls}`, name: tool.name, arguments: JSON.stringify(argsFor[tool.name!]), status: 'completed' }
          : message('no shell offered');
      }
      requests.push(`${heard()} input ${input.map((i) => i.type ?? 'message').join(',')} -> 200 ${item.type}${item.name ? ` ${item.name}` : ''}`);
      const response = { id: `resp_${calls}`, object: 'response', created_at: 1, status: 'in_progress', model: request.model, output: [] as unknown[] };
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      send('response.created', { response });
      send('response.output_item.done', { output_index: 0, item });
      const usage = { input_tokens: 1, input_tokens_details: { cached_tokens: 0 }, output_tokens: 1, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 2 };
      send('response.completed', { response: { ...response, status: 'completed', output: [item], usage } });
      res.end();
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return { url: `http://127.0.0.1:${(server.address() as { port: number }).port}`, outputs, requests, close: () => server.close() };
}

// The environment of a Codex that talks to the Responses stub: the key its configuration names,
// and its log at the level that records each request and event of its session (see codexReport).
export const CODEX_STUB_ENV = { STUB_CHAT_KEY: 'sk-stub-0123456789', RUST_LOG: 'info' };

// Codex's configuration in the HOME home for the Responses stub at stubUrl: its model, the key
// from STUB_CHAT_KEY, approvals on request in a workspace-write sandbox, no retries. Codex keeps
// its log as a file there (see codexReport) and reaches nothing but the stub: no look for a newer
// release, no sync of its curated plugins from GitHub, and no shared background server (which a
// Codex in a terminal otherwise starts from a copy of its whole package under HOME, handed to init
// rather than kept among the terminal's processes): the session runs in the terminal's own process.
export function codexConfig(stubUrl: string, home: string): string {
  return [
    'model = "stub-chat-model"',
    'model_provider = "stub"',
    'approval_policy = "on-request"',
    'sandbox_mode = "workspace-write"',
    `log_dir = "${join(home, '.codex', 'log')}"`,
    'check_for_update_on_startup = false',
    '[features]',
    'daemon_auto_start = false',
    'plugins = false',
    '[model_providers.stub]',
    'name = "stub"',
    `base_url = "${stubUrl}/v1"`,
    'wire_api = "responses"',
    'env_key = "STUB_CHAT_KEY"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
  ].join('\n');
}

// A span's fields as the request method they name, if any.
function requestMethod(fields: string): string {
  const method = /rpc\.method="[^"]*"/.exec(fields);
  return method ? `[${method[0]}]` : '';
}

// What a Codex and its stub did, for a failure's report: each request the stub got, and the end
// of each log Codex wrote under home (its terminal interface's, with the session's own lines).
export function codexReport(home: string, requests: string[]): string {
  const dir = join(home, '.codex', 'log');
  const logs = existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.log')) : [];
  // Its events only: not each span's opening and closing, nor each file-system probe, nor the
  // second copy of each telemetry event, nor the word on each request that the stub's model is
  // not one Codex knows; of the spans' fields only the request method, each line cut short.
  const noise = /local_file_system|codex_otel\.trace_safe|Unknown model stub-chat-model|: (new|close time\.busy=.*)$/;
  const tail = (f: string) =>
    readFileSync(join(dir, f), 'utf8')
      .split('\n')
      .filter((l) => l && !noise.test(l))
      .map((l) => l.replace(/\{[^{}]*\}/g, requestMethod).slice(0, CODEX_LOG_WIDTH))
      .slice(-CODEX_LOG_LINES);
  const tails = logs.map((f) => `--- the end of ${join(dir, f)}\n${tail(f).join('\n')}`);
  return [`--- the stub's requests\n${requests.join('\n') || 'none'}`, ...(tails.length ? tails : [`--- no log of Codex in ${dir}`])].join('\n');
}
