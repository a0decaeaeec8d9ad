import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fromChatHistory } from '../../src/views/transcript/model';
import { KEPT_PAGES, PAGE_SIZE, PagedMessages } from '../../src/views/transcript/pages';

test('chat-history messages keep their blocks; images come after the text', () => {
  const chat = fromChatHistory([
    {
      role: 'assistant',
      timestamp: null,
      blocks: [
        { type: 'thinking', text: 'the tokenizer drops quotes' },
        { type: 'toolUse', id: 't1', name: 'Edit', input: { file: 'lexer.cpp' } },
        { type: 'toolResult', toolUseId: 't1', text: 'ok', isError: false },
        { type: 'text', text: 'Done.' },
      ],
    },
    { role: 'human', timestamp: null, blocks: [{ type: 'text', text: 'Now the Lexer docs' }], parts: [{ kind: 'image', path: '/tmp/i.png', media_type: 'image/png' }] },
  ]);
  assert.deepEqual(chat[0].blocks.map((b) => b.kind), ['thinking', 'toolUse', 'toolResult', 'text']);
  assert.deepEqual(chat[1].blocks.map((b) => b.kind), ['text', 'image']);
});

// A transcript of `total` numbered rows whose page answers the test releases by hand.
function paged(total: number) {
  const asked: { offset: number; answer: (rows: number[]) => void; fail: (e: Error) => void }[] = [];
  const log = { changed: 0, failed: [] as unknown[] };
  const p = new PagedMessages<number>(
    total,
    (offset, limit) =>
      new Promise((resolve, reject) =>
        asked.push({ offset, answer: () => resolve(Array.from({ length: Math.min(limit, total - offset) }, (_, i) => offset + i)), fail: reject }),
      ),
    () => log.changed++,
    (e) => log.failed.push(e),
  );
  const settle = () => new Promise((r) => setImmediate(r));
  return { p, asked, log, settle };
}

test('the pages in view and one on either side are asked for once', async () => {
  const { p, asked, log, settle } = paged(10 * PAGE_SIZE + 5);
  p.show(PAGE_SIZE + 3, PAGE_SIZE + 30);
  p.show(PAGE_SIZE + 3, PAGE_SIZE + 40);
  assert.deepEqual(asked.map((a) => a.offset), [0, PAGE_SIZE, 2 * PAGE_SIZE]);
  assert.equal(p.at(PAGE_SIZE + 3), undefined);
  asked.forEach((a) => a.answer([]));
  await settle();
  assert.equal(log.changed, 3);
  assert.equal(p.at(PAGE_SIZE + 3), PAGE_SIZE + 3);
  p.show(10 * PAGE_SIZE, 10 * PAGE_SIZE + 4);
  assert.deepEqual(asked.slice(3).map((a) => a.offset), [9 * PAGE_SIZE, 10 * PAGE_SIZE], 'no page past the end');
});

test('pages far from the view are let go and asked for again when shown', async () => {
  const { p, asked, settle } = paged(40 * PAGE_SIZE);
  for (let page = 0; page < 40; page += 3) {
    p.show(page * PAGE_SIZE, page * PAGE_SIZE + 10);
    asked.forEach((a) => a.answer([]));
    asked.length = 0;
    await settle();
  }
  assert.equal(p.at(39 * PAGE_SIZE + 1), 39 * PAGE_SIZE + 1);
  assert.equal(p.at(1), undefined);
  const kept = Array.from({ length: 40 }, (_, page) => p.at(page * PAGE_SIZE) !== undefined).filter(Boolean).length;
  assert.ok(kept <= KEPT_PAGES, `${kept} pages kept`);
  p.show(0, 10);
  assert.deepEqual(asked.map((a) => a.offset), [0, PAGE_SIZE]);
});

test('a refusal is reported; answers after dispose are dropped', async () => {
  const { p, asked, log, settle } = paged(3 * PAGE_SIZE);
  p.show(0, 10);
  asked[0].fail(new Error('会话记录已关闭，请重新打开'));
  await settle();
  assert.deepEqual(log.failed.map((e) => (e as Error).message), ['会话记录已关闭，请重新打开']);
  p.dispose();
  asked[1].answer([]);
  await settle();
  assert.equal(log.changed, 0);
  assert.equal(p.at(PAGE_SIZE), undefined);
});
