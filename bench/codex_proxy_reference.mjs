// The reference for bench_chat_proxy's Codex rows: a minimal Node http proxy doing the same
// text-delta translation as the Codex proxy (split the upstream's SSE lines, JSON.parse each,
// write one numbered response.output_text.delta per text delta). Usage: node
// codex_proxy_reference.mjs <listen port> <upstream base URL>; prints "ready" once listening.
import http from 'node:http';

const [port, upstream] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true });

http.createServer((req, res) => {
  const body = [];
  req.on('data', (c) => body.push(c));
  req.on('end', () => {
    const request = JSON.parse(Buffer.concat(body).toString('utf8'));
    const chat = JSON.stringify({ model: request.model, stream: true, messages: [{ role: 'user', content: request.input ?? '' }] });
    const up = http.request(`${upstream}/chat/completions`, { method: 'POST', agent, headers: { 'content-type': 'application/json' } }, (upRes) => {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      let buffer = '';
      let sequence = 0;
      upRes.setEncoding('utf8');
      upRes.on('data', (piece) => {
        buffer += piece;
        let nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
          const line = buffer.slice(0, nl).trim();
          buffer = buffer.slice(nl + 1);
          if (!line.startsWith('data:')) continue;
          const payload = line.slice(5).trim();
          if (payload === '[DONE]') continue;
          const chunk = JSON.parse(payload);
          const delta = chunk.choices?.[0]?.delta?.content;
          if (delta) {
            const event = { content_index: 0, delta, item_id: 'msg_0', output_index: 0, sequence_number: sequence++, type: 'response.output_text.delta' };
            res.write(`event: response.output_text.delta\ndata: ${JSON.stringify(event)}\n\n`);
          }
        }
      });
      upRes.on('end', () => res.end(`event: response.completed\ndata: {"type":"response.completed","sequence_number":${sequence}}\n\n`));
    });
    up.end(chat);
  });
}).listen(Number(port), '127.0.0.1', () => console.log('ready'));
