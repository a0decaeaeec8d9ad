import assert from 'node:assert/strict';
import { test } from 'node:test';

import { lineOf, parentOf, pathWords, renamedPath } from '../../src/views/files/paths';

test('path words of a terminal line: peeled of quotes and punctuation, positions kept', () => {
  const cases: [string, [number, string][]][] = [
    ['error at src/main.c:12:5: expected', [[9, 'src/main.c:12:5']]],
    ['  File "lib/x.py", line 3', [[8, 'lib/x.py']]],
    ['see (docs/readme.md).', [[5, 'docs/readme.md']]],
    ['Program.cs(12,5): warning', [[0, 'Program.cs(12,5)']]],
    ['open file:///tmp/a.txt and ~/notes.md', [[5, 'file:///tmp/a.txt'], [27, '~/notes.md']]],
    ['visit https://example.com/a.html now', []],
    ['3 files changed, 1 insertion(+)', []],
    ['版本 v1.2 见 src/中文.ts:4', [[10, 'src/中文.ts:4']]],
  ];
  for (const [line, want] of cases)
    assert.deepEqual(pathWords(line).map((w) => [w.start, w.text]), want, line);
});

test('the line a path word points at', () => {
  const cases: [string, number | null][] = [
    ['src/main.c:12', 12],
    ['src/main.c:12:5', 12],
    ['Program.cs(7,2)', 7],
    ['a.rs(3)', 3],
    ['src/main.c', null],
    ['src/main.c:0', null],
  ];
  for (const [word, line] of cases) assert.equal(lineOf(word), line, word);
});

test('parent folders and paths that follow a rename', () => {
  assert.equal(parentOf('/p/src/a.c'), '/p/src');
  assert.equal(parentOf('/a'), '/');
  assert.equal(renamedPath('/p/src/a.c', '/p/src', '/p/lib'), '/p/lib/a.c');
  assert.equal(renamedPath('/p/src', '/p/src', '/p/lib'), '/p/lib');
  assert.equal(renamedPath('/p/srcx/a.c', '/p/src', '/p/lib'), '/p/srcx/a.c');
});
