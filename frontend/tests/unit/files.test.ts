import assert from 'node:assert/strict';
import { test } from 'node:test';

import { lineOf, parentOf, pathWords, renamedPath, urlWords } from '../../src/views/files/paths';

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

test('web addresses of a terminal line, peeled like paths; other schemes are not links', () => {
  const cases: [string, [number, string][]][] = [
    ['visit https://example.com/a.html now', [[6, 'https://example.com/a.html']]],
    ['docs (http://127.0.0.1:8080/x?y=1#z).', [[6, 'http://127.0.0.1:8080/x?y=1#z']]],
    ['"HTTPS://Example.com"', [[1, 'HTTPS://Example.com']]],
    ['open file:///tmp/a.txt or ftp://host/x', []],
    ['just https:// alone and javascript:alert(1)', []],
  ];
  for (const [line, want] of cases)
    assert.deepEqual(urlWords(line).map((w) => [w.start, w.text]), want, line);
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

test('search answers become rows that open a file, at the line a symbol search found', async () => {
  const { searchRows, isSymbol } = await import('../../src/views/files/search');
  assert.deepEqual(searchRows('files', [{ relative_path: 'src/a.ts', absolute_path: '/p/src/a.ts', file_name: 'a.ts', size: 3, ext: 'ts' }]), [
    { key: '/p/src/a.ts', path: '/p/src/a.ts', line: null, title: 'src/a.ts', detail: 'a.ts' },
  ]);
  assert.deepEqual(searchRows('definitions', [{ relative_path: 'src/a.ts', absolute_path: '/p/src/a.ts', line: 7, kind: 'function', snippet: '  export function go() {' }]), [
    { key: '/p/src/a.ts:7', path: '/p/src/a.ts', line: 7, title: 'src/a.ts:7', detail: 'function · export function go() {' },
  ]);
  const refs = searchRows('references', [
    { relative_path: 'a.ts', absolute_path: '/p/a.ts', line: 7, column: 17, is_definition: true, snippet: 'export function go() {' },
    { relative_path: 'b.ts', absolute_path: '/p/b.ts', line: 2, column: 1, is_definition: false, snippet: 'go();' },
  ]);
  assert.deepEqual(refs.map((r) => [r.title, r.detail, r.line]), [['a.ts:7:17', '◆ export function go() {', 7], ['b.ts:2:1', 'go();', 2]]);
  const symbols: [string, boolean][] = [['renderWidget', true], ['_x1', true], ['$el', true], ['名前', true], ['a.b', false], ['1abc', false], ['two words', false], ['', false]];
  for (const [text, want] of symbols) assert.equal(isSymbol(text), want, text);
});

test('slash commands complete by name first, then by what they hold; arguments leave a space', async () => {
  const { completeCommands, commandText } = await import('../../src/views/terminals/slash');
  const c = (name: string, description = '', takes_args = false) => ({ name, description, file_path: `/c/${name}.md`, takes_args });
  const list = [c('review', 'Review the diff'), c('deploy', 'Ship to staging', true), c('preview', 'Start the preview server')];
  const names = (typed: string) => completeCommands(list, typed).map((x) => x.name);
  assert.deepEqual(names(''), ['review', 'deploy', 'preview']);
  assert.deepEqual(names('/rev'), ['review', 'preview']);
  assert.deepEqual(names('VIEW'), ['review', 'preview']);
  assert.deepEqual(names('staging'), ['deploy']);
  assert.deepEqual(names('/zzz'), []);
  assert.equal(commandText(list[0]), '/review');
  assert.equal(commandText(list[1]), '/deploy ');
});

test('pasted pictures go with the terminal they were pasted into', async () => {
  const { sessionsToRelease } = await import('../../src/views/terminals/pasted-images');
  const saved = { a: ['/t/1.png'], b: ['/t/2.png', '/t/3.png'], c: ['/t/4.png'] };
  assert.deepEqual(sessionsToRelease(saved, { ended: ['b'] }), ['b']);
  assert.deepEqual(sessionsToRelease(saved, { ended: ['z'] }), []);
  assert.deepEqual(sessionsToRelease(saved, { live: new Set(['a']) }), ['b', 'c']);
  assert.deepEqual(sessionsToRelease(saved, { live: new Set(['a', 'b', 'c']) }), []);
});

test('only web links get a card, named by the site or the host', async () => {
  const { previewable, siteOf } = await import('../../src/kit/link-preview');
  const hrefs: [string, boolean][] = [['https://example.com/a', true], ['http://x.org', true], ['mailto:a@b.c', false], ['file:///etc/passwd', false], ['#top', false], ['javascript:alert(1)', false], ['notaurl', false]];
  for (const [href, want] of hrefs) assert.equal(previewable(href), want, href);
  const p = { url: 'https://docs.example.com/x', title: 'T', description: null, image: null, favicon: null };
  assert.equal(siteOf({ ...p, siteName: 'Example Docs' }), 'Example Docs');
  assert.equal(siteOf({ ...p, siteName: '  ' }), 'docs.example.com');
});
