// The reference for bench_chat_proxy: a minimal Node http proxy doing the same text-delta
// translation as the Anthropic-chat proxy (split the upstream's SSE lines, JSON.parse each,
// write one Anthropic content_block_delta per text delta). Usage: node chat_proxy_reference.mjs
// <listen port> <upstream base URL>; prints "ready" once listening.
import http from 'node:http';

const [port, upstream] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true });

http.createServer((req, res) => {
  const body = [];
  req.on('data', (c) => body.push(c));
  req.on('end', () => {
    const request = JSON.parse(Buffer.concat(body).toString('utf8'));
    const chat = JSON.stringify({ model: 'm', stream: true, messages: request.messages ?? [] });
    const up = http.request(`${upstream}/chat/completions`, { method: 'POST', agent, headers: { 'content-type': 'application/json' } }, (upRes) => {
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
          const payload = line.slice(5).trim();
          if (payload === '[DONE]') continue;
          const chunk = JSON.parse(payload);
          const text = chunk.choices?.[0]?.delta?.content;
          if (text) res.write(`event: content_block_delta\ndata: ${JSON.stringify({ delta: { text, type: 'text_delta' }, index: 0, type: 'content_block_delta' })}\n\n`);
        }
      });
      upRes.on('end', () => res.end('event: message_stop\ndata: {"type":"message_stop"}\n\n'));
    });
    up.end(chat);
  });
}).listen(Number(port), '127.0.0.1', () => console.log('ready'));
