// The git view's pure logic: the status groups, a file's diff cut into hunks, the patch that
// stages, unstages or discards one hunk, the new side of a diff rebuilt from the old one, and
// what the message box shows of a commit message an agent is still writing.

import type { Reply } from '../../ipc/invoke';

// The records the core answers, local and remote alike.
export type GitFileChange = Reply<'GitFileChange'>;
export type GitStatus = Reply<'GitStatus'>;
export type GitFileDiff = Reply<'GitFileDiff'>;
export type GitCommit = Reply<'GitCommit'>;
export type GitBranch = Reply<'GitBranch'>;
export type GitRemote = Reply<'GitRemote'>;
export type GitPushPreview = Reply<'GitPushPreview'>;

export type Group = 'conflicted' | 'staged' | 'unstaged' | 'untracked';

export interface ChangeRow {
  group: Group;
  path: string;
  status: string;
  additions?: number;
  deletions?: number;
}

// The status line of a file holds one entry even when it has staged and unstaged changes ("MM"),
// so the unstaged group also takes every file the working-tree diff names. A conflicted file is
// only a conflict: its working-tree diff is the combined one, and staging it marks it resolved.
export function groupChanges(status: GitStatus, unstaged: GitFileDiff[], staged: GitFileDiff[]): Record<Group, ChangeRow[]> {
  const counts = (list: GitFileDiff[]) => new Map(list.map((d) => [d.path, d]));
  const worktree = counts(unstaged);
  const index = counts(staged);
  const out: Record<Group, ChangeRow[]> = { conflicted: [], staged: [], unstaged: [], untracked: [] };
  const seenUnstaged = new Set<string>();
  const row = (group: Group, f: GitFileChange, d?: GitFileDiff): ChangeRow => ({ group, path: f.path, status: f.status, additions: d?.additions, deletions: d?.deletions });
  for (const f of status.files) {
    if (f.status === 'ignored') continue;
    if (f.status === 'untracked') {
      out.untracked.push(row('untracked', f));
      continue;
    }
    if (f.status === 'conflict') {
      out.conflicted.push(row('conflicted', f, worktree.get(f.path)));
      seenUnstaged.add(f.path);
      continue;
    }
    if (f.staged) out.staged.push(row('staged', f, index.get(f.path)));
    if (!f.staged || worktree.has(f.path)) {
      out.unstaged.push(row('unstaged', { ...f, status: f.staged ? 'modified' : f.status }, worktree.get(f.path)));
      seenUnstaged.add(f.path);
    }
  }
  for (const d of unstaged) if (!seenUnstaged.has(d.path)) out.unstaged.push({ group: 'unstaged', path: d.path, status: 'modified', additions: d.additions, deletions: d.deletions });
  return out;
}

export interface Hunk {
  header: string; // the "@@ -a,b +c,d @@" line
  lines: string[]; // the lines after it, each with its ' ', '+', '-' or '\' mark
  oldStart: number;
  oldCount: number;
  // The columns of ' ', '+', '-' marks: 1, or one per parent in a combined diff (never applied as a patch).
  marks: number;
}

export interface ParsedDiff {
  header: string[]; // "diff --git", "index", "---", "+++" and the like
  hunks: Hunk[];
  binary: boolean;
  // A line inside the hunks that is no diff line: the core cut the rest of a huge diff.
  cut: boolean;
}

// "@@ -a,b +c,d @@", or "@@@ -a,b -c,d +e,f @@@" of a conflicted file's combined diff (one
// old range per parent; the first is the one kept).
const HUNK = /^(@@+) -(\d+)(?:,(\d+))? (?:-\d+(?:,\d+)? )*\+(\d+)(?:,(\d+))? \1/;

export function parseDiff(text: string): ParsedDiff {
  const lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  const out: ParsedDiff = { header: [], hunks: [], binary: false, cut: false };
  let current: Hunk | null = null;
  for (const line of lines) {
    const m = HUNK.exec(line);
    if (m) {
      current = { header: line, lines: [], oldStart: Number(m[2]), oldCount: m[3] === undefined ? 1 : Number(m[3]), marks: m[1].length - 1 };
      out.hunks.push(current);
    } else if (current) {
      if (/^[ +\-\\]/.test(line)) current.lines.push(line);
      else if (line === '') current.lines.push(' ');
      else out.cut = true;
    } else {
      out.header.push(line);
      if (line.startsWith('Binary files ') || line === 'GIT binary patch') out.binary = true;
    }
  }
  return out;
}

// A patch of the file's header and one hunk: `git apply` takes it alone, the other hunks untouched.
export function hunkPatch(diff: ParsedDiff, index: number): string {
  const h = diff.hunks[index];
  if (!h) throw new Error(`no hunk ${index}`);
  return [...diff.header, h.header, ...h.lines].join('\n') + '\n';
}

// The new side of the diff from its old side: used to show both sides without reading the file.
export function applyHunks(original: string, diff: ParsedDiff): string {
  const src = original === '' ? [] : original.split('\n');
  let newlineAtEnd = original === '' || original.endsWith('\n');
  if (original.endsWith('\n')) src.pop();
  const out: string[] = [];
  let at = 0; // the next line of the old side, 0-based
  for (const h of diff.hunks) {
    const start = h.oldCount === 0 ? h.oldStart : h.oldStart - 1;
    while (at < start && at < src.length) out.push(src[at++]);
    let prev = '';
    let newSideCut = false;
    for (const line of h.lines) {
      const mark = line[0];
      if (mark === '\\') {
        // "\ No newline at end of file" after a line the new side has.
        if (prev === '+' || prev === ' ') newSideCut = true;
        continue;
      }
      if (mark === ' ') out.push(src[at++] ?? line.slice(1));
      else if (mark === '-') at++;
      else if (mark === '+') out.push(line.slice(1));
      prev = mark;
    }
    // The hunk that reaches the old side's end also decides how the new side ends.
    if (start + h.oldCount >= src.length) newlineAtEnd = !newSideCut;
  }
  while (at < src.length) out.push(src[at++]);
  if (!out.length) return '';
  return out.join('\n') + (newlineAtEnd ? '\n' : '');
}

// The changes to describe: what is staged, else what the working tree changed.
export function diffToDescribe(staged: readonly GitFileDiff[], unstaged: readonly GitFileDiff[]): string {
  return (staged.length ? staged : unstaged).map((f) => f.diff).join('');
}

// The JSON string that starts at `from`, decoded as far as it has arrived (a cut escape dropped).
function partialString(text: string, from: number): string {
  let out = '';
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === '"') break;
    if (c !== '\\') {
      out += c;
      continue;
    }
    const e = text[i + 1];
    if (e === undefined) break;
    if (e === 'u') {
      const hex = text.slice(i + 2, i + 6);
      if (!/^[0-9a-fA-F]{4}$/.test(hex)) break;
      out += String.fromCharCode(parseInt(hex, 16));
      i += 5;
      continue;
    }
    out += ({ n: '\n', t: '\t', r: '\r', b: '\b', f: '\f' } as Record<string, string>)[e] ?? e;
    i++;
  }
  return out;
}

// What the message box shows of an answer still arriving. The agent is told to write JSON, so
// the first message is shown as far as it has come; before it starts nothing is; an answer that
// is plain text (Conventional Commits headers) is shown as it is.
export function streamedMessage(answer: string): string {
  const key = /"message"\s*:\s*"/.exec(answer);
  if (key) return partialString(answer, key.index + key[0].length);
  const start = answer.trimStart();
  return start.startsWith('{') || start.startsWith('```') ? '' : answer.trim();
}
