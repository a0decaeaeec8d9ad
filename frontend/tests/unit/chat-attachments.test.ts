import assert from 'node:assert/strict';
import { test } from 'node:test';

import { contentParts, IMAGE_MAX_BYTES, sortFile, TEXT_MAX_BYTES } from '../../src/views/chat/attachments';

const bytes = (...b: number[]) => new Uint8Array(b);
const padded = (head: Uint8Array, size: number) => {
  const all = new Uint8Array(size);
  all.set(head);
  return all;
};
const PNG = bytes(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a);
const WEBP = new TextEncoder().encode('RIFF\0\0\0\0WEBP');
const text = (s: string) => new TextEncoder().encode(s);

test('a chosen file is a picture Claude reads, a text file, or refused with the reason', () => {
  const cases: [string, Uint8Array, string][] = [
    ['a png', padded(PNG, 64), 'image/png'],
    ['a jpeg', bytes(0xff, 0xd8, 0xff, 0xe0), 'image/jpeg'],
    ['a gif', text('GIF89a'), 'image/gif'],
    ['a webp', WEBP, 'image/webp'],
    ['RIFF without WEBP', text('RIFF\0\0\0\0WAVE'), 'refused'],
    ['a picture at the limit', padded(PNG, IMAGE_MAX_BYTES), 'image/png'],
    ['a picture over the limit', padded(PNG, IMAGE_MAX_BYTES + 1), 'refused'],
    ['utf-8 text', text('notes: 你好\n'), 'file'],
    ['an empty file', bytes(), 'file'],
    ['text over the limit', new Uint8Array(TEXT_MAX_BYTES + 1).fill(0x61), 'refused'],
    ['text with NUL', text('a\0b'), 'refused'],
    ['not utf-8', bytes(0x61, 0xc3, 0x28), 'refused'],
    ['a bmp', text('BM\0\0'), 'refused'],
  ];
  for (const [what, data, want] of cases) {
    const got = sortFile('x', data);
    assert.equal(got.kind === 'image' ? got.mime : got.kind, want, what);
    if (got.kind === 'refused') assert.match(got.why, /^x /, what);
  }
  const notes = sortFile('n.txt', text('line\n'));
  assert.deepEqual(notes, { kind: 'file', text: 'line\n' });
});

test('the message goes as its words, then each attachment in order; no empty text part', () => {
  const attached = [
    { kind: 'image' as const, name: 'shot.png', path: '/tmp/x/clipboard_img_1.png' },
    { kind: 'file' as const, name: 'notes.txt', text: 'remember' },
  ];
  assert.deepEqual(contentParts('look', attached), [
    { kind: 'text', text: 'look' },
    { kind: 'imagePath', path: '/tmp/x/clipboard_img_1.png' },
    { kind: 'text', text: 'notes.txt:\nremember' },
  ]);
  assert.deepEqual(contentParts('', attached.slice(0, 1)), [{ kind: 'imagePath', path: '/tmp/x/clipboard_img_1.png' }]);
});
