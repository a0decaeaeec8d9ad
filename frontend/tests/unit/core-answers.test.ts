// A terminal on this machine has its requests answered by the core's screen model: the page's
// emulator, told so, answers none of them, and still answers them when it is not told (a remote
// terminal), so each request is answered exactly once either way.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Terminal } from '@xterm/headless';

import { leaveRequestsToCore } from '../../src/views/terminals/core-answers';

const REQUESTS = ['\x1b[c', '\x1b[0c', '\x1b[>c', '\x1b[5n', '\x1b[6n', '\x1b[?6n', '\x1b[4$p', '\x1b[?2004$p', '\x1b[>q', '\x1bP$qr\x1b\\', '\x1bP$qm\x1b\\'];

async function answersTo(stream: string, toCore: boolean): Promise<{ answers: string; text: string }> {
  const term = new Terminal({ cols: 40, rows: 5, allowProposedApi: true });
  if (toCore) leaveRequestsToCore(term);
  let answers = '';
  term.onData((d) => (answers += d));
  await new Promise<void>((resolve) => term.write(stream, resolve));
  const text = term.buffer.active.getLine(0)?.translateToString(true) ?? '';
  term.dispose();
  return { answers, text };
}

test('requests left to the core get no answer from the page, and nothing of them shows', async () => {
  for (const r of REQUESTS) {
    const left = await answersTo(`a${r}b`, true);
    assert.equal(left.answers, '', JSON.stringify(r));
    assert.equal(left.text, 'ab', JSON.stringify(r));
  }
  // Untold (a remote terminal), the page answers what it knows.
  const own = await answersTo(REQUESTS.join(''), false);
  assert.match(own.answers, /^\x1b\[\?1;2c\x1b\[\?1;2c\x1b\[>0;276;0c\x1b\[0n\x1b\[1;1R/);
});
