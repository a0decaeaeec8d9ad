// The hunk logic against diffs real git prints: the rebuilt new side must equal the file, and a
// one-hunk patch must stage exactly that hunk.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { applyHunks, diffToDescribe, groupChanges, hunkPatch, parseDiff, streamedMessage, type GitStatus } from '../../src/views/git/model';

function repo(): { dir: string; git: (...a: string[]) => string } {
  const dir = mkdtempSync(join(tmpdir(), 'tarnlex-git-model-'));
  const git = (...a: string[]) => execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@example.invalid', ...a], { cwd: dir, encoding: 'utf8' });
  git('init', '-q');
  return { dir, git };
}

const lines = (n: number, f: (i: number) => string) => Array.from({ length: n }, (_, i) => f(i)).join('\n');

// old text → new text: edits at both ends, an added and a removed last newline, a new and an emptied file.
const CASES: [string, string, string][] = [
  ['two separate edits', lines(30, (i) => `line ${i}`) + '\n', lines(30, (i) => (i === 2 ? 'changed 2' : i === 27 ? 'changed 27' : `line ${i}`)) + '\n'],
  ['lines added at the end', 'a\nb\n', 'a\nb\nc\nd\n'],
  ['the last newline removed', 'a\nb\n', 'a\nb'],
  ['the last newline added', 'a\nb', 'a\nb\n'],
  ['a last line without newline changed', 'a\nb', 'a\nc'],
  ['a new file', '', 'x\ny\n'],
  ['a file emptied', 'x\ny\n', ''],
  ['blank lines kept', 'a\n\n\nb\n', 'a\n\n\nc\n'],
];

test('the new side rebuilt from the old side and git diff equals the file', () => {
  const { dir, git } = repo();
  try {
    for (const [name, before, after] of CASES) {
      writeFileSync(join(dir, 'f.txt'), before);
      git('add', '-A');
      git('commit', '-q', '--allow-empty', '-m', name);
      writeFileSync(join(dir, 'f.txt'), after);
      const parsed = parseDiff(git('diff', '--no-color', '-p', '--', 'f.txt'));
      assert.equal(applyHunks(before, parsed), after, name);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('one hunk of two is staged alone, and its reverse unstages it', () => {
  const { dir, git } = repo();
  try {
    const [, before, after] = CASES[0];
    writeFileSync(join(dir, 'f.txt'), before);
    git('add', '-A');
    git('commit', '-q', '-m', 'base');
    writeFileSync(join(dir, 'f.txt'), after);
    const parsed = parseDiff(git('diff', '--no-color', '-p', '--', 'f.txt'));
    assert.equal(parsed.hunks.length, 2);
    execFileSync('git', ['apply', '--cached', '--unidiff-zero', '-'], { cwd: dir, input: hunkPatch(parsed, 1) });
    const staged = git('diff', '--cached', '--no-color', '-p');
    assert.match(staged, /\+changed 27/);
    assert.doesNotMatch(staged, /changed 2\n/);
    assert.match(git('diff', '--no-color', '-p'), /\+changed 2\n/);
    execFileSync('git', ['apply', '--cached', '--unidiff-zero', '--reverse', '-'], { cwd: dir, input: hunkPatch(parseDiff(staged), 0) });
    assert.equal(git('diff', '--cached'), '');
    assert.equal(readFileSync(join(dir, 'f.txt'), 'utf8'), after);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a file with staged and unstaged changes shows in both groups; untracked and ignored apart', () => {
  const status: GitStatus = {
    is_repo: true, branch: 'main', detached: false, operation: '', ahead: 0, behind: 0, staged_count: 2, modified_count: 1, untracked_count: 1,
    files: [
      { path: 'both.txt', status: 'modified', staged: true },
      { path: 'index-only.txt', status: 'added', staged: true },
      { path: 'tree-only.txt', status: 'deleted', staged: false },
      { path: 'new.txt', status: 'untracked', staged: false },
      { path: 'build.log', status: 'ignored', staged: false },
    ],
  };
  const d = (path: string, additions: number) => ({ path, diff: '', additions, deletions: 0 });
  const g = groupChanges(status, [d('both.txt', 1), d('tree-only.txt', 0)], [d('both.txt', 2), d('index-only.txt', 3)]);
  assert.deepEqual(g.staged.map((r) => [r.path, r.additions]), [['both.txt', 2], ['index-only.txt', 3]]);
  assert.deepEqual(g.unstaged.map((r) => [r.path, r.status, r.additions]), [['both.txt', 'modified', 1], ['tree-only.txt', 'deleted', 0]]);
  assert.deepEqual(g.untracked.map((r) => r.path), ['new.txt']);
});

test('a conflicted file is listed once, as a conflict, with the hunks of its combined diff', () => {
  const { dir, git } = repo();
  try {
    writeFileSync(join(dir, 'f.txt'), 'a\nb\nc\n');
    git('add', '-A');
    git('commit', '-q', '-m', 'base');
    git('checkout', '-q', '-b', 'other');
    writeFileSync(join(dir, 'f.txt'), 'a\ntheirs\nc\n');
    git('commit', '-q', '-am', 'theirs');
    git('checkout', '-q', '-');
    writeFileSync(join(dir, 'f.txt'), 'a\nours\nc\n');
    git('commit', '-q', '-am', 'ours');
    assert.throws(() => git('merge', 'other'));
    const text = git('diff', '--no-color', '-p');
    const parsed = parseDiff(text);
    assert.equal(parsed.hunks.length, 1);
    assert.equal(parsed.hunks[0].marks, 2);
    assert.equal(parsed.cut, false);
    assert.ok(parsed.hunks[0].lines.some((l) => l.startsWith('++<<<<<<<')));
    const status: GitStatus = {
      is_repo: true, branch: 'main', detached: false, operation: 'merge', ahead: 0, behind: 0, staged_count: 0, modified_count: 1, untracked_count: 0,
      files: [{ path: 'f.txt', status: 'conflict', staged: false }],
    };
    const g = groupChanges(status, [{ path: 'f.txt', diff: text, additions: 5, deletions: 0 }], []);
    assert.deepEqual(g.conflicted.map((r) => [r.path, r.additions]), [['f.txt', 5]]);
    assert.deepEqual([g.staged, g.unstaged, g.untracked], [[], [], []]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('an agent\'s answer still arriving shows the first message as far as it has come', () => {
  const cases: [string, string][] = [
    ['', ''],
    ['{"commits":[{"files":["a.txt"],', ''],
    ['```json\n{"commits"', ''],
    ['{"commits":[{"files":["a.txt"],"message": "feat(ui): add', 'feat(ui): add'],
    ['{"commits":[{"message":"fix: x\\n\\nbody \\"q\\" \\u00e9', 'fix: x\n\nbody "q" é'],
    // An escape cut in the middle waits for the rest.
    ['{"commits":[{"message":"fix: a\\', 'fix: a'],
    ['{"commits":[{"message":"fix: a\\u00', 'fix: a'],
    ['{"commits":[{"message":"fix: a","files":[]},{"message":"feat: b"}]}', 'fix: a'],
    ['Here it is: {"commits":[{"message":"docs: c', 'docs: c'],
    // Not JSON at all: the headers as written.
    ['  feat: one\nfix: two\n', 'feat: one\nfix: two'],
  ];
  for (const [answer, shown] of cases) assert.equal(streamedMessage(answer), shown, JSON.stringify(answer));
});

test('the agent describes the staged changes, or the working tree\'s when nothing is staged', () => {
  const d = (path: string) => ({ path, diff: `diff --git a/${path} b/${path}\n+x\n`, additions: 1, deletions: 0 });
  assert.equal(diffToDescribe([d('a'), d('b')], [d('c')]), 'diff --git a/a b/a\n+x\ndiff --git a/b b/b\n+x\n');
  assert.equal(diffToDescribe([], [d('c')]), 'diff --git a/c b/c\n+x\n');
  assert.equal(diffToDescribe([], []), '');
});
