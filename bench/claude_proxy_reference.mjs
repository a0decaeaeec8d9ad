// The reference for bench_chat_proxy's Claude rows: a minimal Node http proxy doing the same
// delta translation as the Claude proxy (split the Codex back end's SSE lines, JSON.parse each,
// write one Anthropic content_block_delta per response.output_text.delta). Usage: node
// claude_proxy_reference.mjs <listen port> <upstream base URL>; prints "ready" once listening.
import http from 'node:http';

const [port, upstream] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true });
const backend = new URL('/backend-api/codex/responses', upstream);

http.createServer((req, res) => {
  const body = [];
  req.on('data', (c) => body.push(c));
  req.on('end', () => {
    const request = JSON.parse(Buffer.concat(body).toString('utf8'));
    const text = request.messages?.[0]?.content ?? '';
    const responses = JSON.stringify({ model: 'gpt-bench', stream: true, store: false, input: [{ type: 'message', role: 'user', content: [{ type: 'input_text', text }] }] });
    const up = http.request(backend, { method: 'POST', agent, headers: { 'content-type': 'application/json' } }, (upRes) => {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      let buffer = '';
      upRes.setEncoding('utf8');
      upRes.on('data', (piece) => {
        buffer += piece;
        let nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
          const line = buffer.slice(0, nl).trim();
          buffer = buffer.slice(nl + 1);
          if (!line.startsWith('data:')) continue;
          const event = JSON.parse(line.slice(5).trim());
          if (event.type === 'response.output_text.delta') {
            const out = { delta: { text: event.delta, type: 'text_delta' }, index: event.output_index, type: 'content_block_delta' };
            res.write(`event: content_block_delta\ndata: ${JSON.stringify(out)}\n\n`);
          }
        }
      });
      upRes.on('end', () => res.end('event: message_stop\ndata: {"type":"message_stop"}\n\n'));
    });
    up.end(responses);
  });
}).listen(Number(port), '127.0.0.1', () => console.log('ready'));
