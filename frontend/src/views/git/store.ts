// The git view's state for the project folder: status groups, the open file's diff, history,
// branches and remotes. Every action reloads what it changed; every refusal reaches a toast.
import { computed, signal } from '@preact/signals';

import { confirm } from '../../app/dialogs';
import { errorText, report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { isCoreText } from '../../ipc/core-texts';
import { invoke } from '../../ipc/invoke';
import { projectPath } from '../terminals/project';
import { workspace } from '../../app/workspace';
import { git } from './commands';
import {
  applyHunks,
  groupChanges,
  hunkPatch,
  parseDiff,
  type ChangeRow,
  type GitBranch,
  type GitCommit,
  type GitFileChange,
  type GitRemote,
  type GitStatus,
  type Group,
  type ParsedDiff,
} from './model';

export type GitTab = 'changes' | 'history' | 'branches';

export const tab = signal<GitTab>('changes');
export const status = signal<GitStatus | null>(null);
export const groups = signal<Record<Group, ChangeRow[]>>({ conflicted: [], staged: [], unstaged: [], untracked: [] });
export const loading = signal(false);
export const selected = signal<{ group: Group; path: string } | null>(null);

export interface OpenDiff {
  group: Group;
  path: string;
  parsed: ParsedDiff;
  original: string;
  modified: string;
  // Set when the two sides could not be built (binary file, cut diff, unreadable file).
  note: string | null;
}
export const openDiff = signal<OpenDiff | null>(null);

export const log = signal<GitCommit[]>([]);
export const logLimit = signal(500);
export const commitSel = signal<number>(-1);
export const commitFiles = signal<GitFileChange[]>([]);
export const commitDiff = signal<{ path: string; parsed: ParsedDiff } | null>(null);

export const branches = signal<GitBranch[]>([]);
export const remotes = signal<GitRemote[]>([]);
// The network work running now (fetch, pull, push), shown with a bar until it ends.
export const busy = signal<string | null>(null);

export const path = () => projectPath.value;
export const rows = computed(() => [...groups.value.conflicted, ...groups.value.staged, ...groups.value.unstaged, ...groups.value.untracked]);

export async function refresh(): Promise<void> {
  const p = path();
  if (!p) {
    status.value = null;
    return;
  }
  const ws = workspace.value;
  loading.value = true;
  try {
    const [st, unstaged, staged] = await Promise.all([
      git('get_git_status', { projectPath: p }),
      git('get_git_diff', { projectPath: p, staged: false }),
      git('get_git_diff', { projectPath: p, staged: true }),
    ]);
    if (p !== path() || ws !== workspace.value) return;
    status.value = st;
    groups.value = groupChanges(st, unstaged, staged);
    const sel = selected.value;
    if (sel && !groups.value[sel.group].some((r) => r.path === sel.path)) {
      // The file left its group (staged whole, say): follow it to where it is now, else drop it.
      const moved = rows.value.find((r) => r.path === sel.path);
      selected.value = moved ? { group: moved.group, path: moved.path } : null;
    }
    await loadDiff();
  } finally {
    loading.value = false;
  }
}

// Writes and network commands run only in a project the user trusts (its configuration can name
// programs git would run): the core's refusal asks the user, and a yes trusts it and runs again.
async function trusted<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (e) {
    if (!isCoreText(errorText(e), 'gitUntrusted')) throw e;
    if (!(await confirm(t('git.trustQuestion'), `${path()}\n${t('git.trustBody')}`, { okLabel: t('git.trust') }))) throw e;
    await invoke('git_set_project_trust', { projectPath: path(), trusted: true });
    return work();
  }
}

// Each action: run, tell the user what failed, then show the repository as it is now.
async function act(work: () => Promise<unknown>, done?: string): Promise<boolean> {
  try {
    await trusted(work);
    if (done) toast(done);
    return true;
  } catch (e) {
    report(e);
    return false;
  } finally {
    await refresh().catch(report);
  }
}

async function fileAt(rev: string, rel: string): Promise<string> {
  return git('git_file_at_rev', { projectPath: path(), rev, pathRel: rel });
}

export async function loadDiff(): Promise<void> {
  const sel = selected.value;
  if (!sel) {
    openDiff.value = null;
    return;
  }
  const p = path();
  const empty = parseDiff('');
  if (sel.group === 'untracked') {
    // A listed name that is not UTF-8 keeps git's quoted form: the core reads it back to its bytes.
    const text = await git('read_project_text_file', { projectPath: p, filePath: sel.path }).catch((e) => e as Error);
    openDiff.value = typeof text === 'string'
      ? { ...sel, parsed: empty, original: '', modified: text, note: null }
      : { ...sel, parsed: empty, original: '', modified: '', note: text.message };
    return;
  }
  const staged = sel.group === 'staged';
  const [file] = await git('get_git_diff', { projectPath: p, filePath: sel.path, staged });
  const parsed = parseDiff(file?.diff ?? '');
  if (sel.group === 'conflicted') {
    // The combined diff against both sides: shown as hunks; two sides cannot show three.
    openDiff.value = { ...sel, parsed, original: '', modified: '', note: t('git.conflictNote') };
    return;
  }
  // The old side: HEAD for staged changes, the index (stage 0) for the working tree's.
  const original = await fileAt(staged ? 'HEAD' : ':0', sel.path).catch(() => null);
  let note: string | null = null;
  if (parsed.binary) note = t('git.binary');
  else if (original === null || parsed.cut) note = t('git.sidesUnavailable');
  const base = original ?? '';
  openDiff.value = { ...sel, parsed, original: base, modified: note ? base : applyHunks(base, parsed), note };
}

export function select(row: ChangeRow | null): void {
  selected.value = row ? { group: row.group, path: row.path } : null;
  loadDiff().catch(report);
}

// Moves the selection through every group in order; wraps at neither end.
export function moveSelection(by: number): void {
  const list = rows.value;
  if (!list.length) return;
  const sel = selected.value;
  const at = sel ? list.findIndex((r) => r.group === sel.group && r.path === sel.path) : -1;
  select(list[Math.max(0, Math.min(list.length - 1, at < 0 ? 0 : at + by))]);
}

export const stageFiles = (paths: string[]) => act(() => git('git_stage_files', { projectPath: path(), paths }));
export const unstageFiles = (paths: string[]) => act(() => git('git_unstage_files', { projectPath: path(), paths }));

export async function discardFiles(paths: string[]): Promise<void> {
  if (!paths.length) return;
  if (!(await confirm(t('git.discardQuestion', { n: paths.length }), paths.join('\n'), { okLabel: t('git.discard'), danger: true }))) return;
  await act(() => git('git_discard_files', { projectPath: path(), paths }));
}

// Stages an unstaged hunk, unstages a staged one, or (asked first) drops it from the working tree.
export async function hunkAction(kind: 'stage' | 'unstage' | 'discard', index: number): Promise<void> {
  const d = openDiff.value;
  if (!d) return;
  const patch = hunkPatch(d.parsed, index);
  if (kind === 'discard' && !(await confirm(t('git.discardHunkQuestion'), d.parsed.hunks[index].header, { okLabel: t('git.discard'), danger: true }))) return;
  await act(() =>
    git('git_apply_patch', { projectPath: path(), patch, reverse: kind !== 'stage', toWorktree: kind === 'discard' }),
  );
}

// The core's refusal (a blank message, nothing staged) comes back as text for the commit box.
export async function commit(message: string): Promise<string | null> {
  try {
    const hash = await trusted(() => git('git_commit', { projectPath: path(), message }));
    toast(t('git.committed', { hash }));
    if (tab.value === 'history') await loadLog();
    return null;
  } catch (e) {
    return errorText(e);
  } finally {
    await refresh().catch(report);
  }
}

export async function loadLog(): Promise<void> {
  log.value = await git('get_git_log', { projectPath: path(), limit: logLimit.value });
}

export async function openCommit(index: number): Promise<void> {
  commitSel.value = index;
  commitDiff.value = null;
  const c = log.value[index];
  commitFiles.value = c ? await git('git_commit_files', { projectPath: path(), hash: c.hash }) : [];
}

export async function openCommitFile(file: string): Promise<void> {
  const c = log.value[commitSel.value];
  if (!c) return;
  const diffs = await git('git_commit_file_diff', { projectPath: path(), hash: c.hash, filePath: file });
  commitDiff.value = { path: file, parsed: parseDiff(diffs[0]?.diff ?? '') };
}

export async function loadBranches(): Promise<void> {
  const p = path();
  const [b, r] = await Promise.all([
    git('list_git_branches', { projectPath: p, includeRemote: true }),
    git('git_list_remotes', { projectPath: p }),
  ]);
  branches.value = b;
  remotes.value = r;
}

// Branch and remote edits: reload the lists and the status after each, success or not.
export async function branchAction(work: () => Promise<unknown>, done?: string): Promise<void> {
  await act(work, done);
  await loadBranches().catch(report);
}

// Fetch, pull and push talk to a server: one at a time, with the bar shown meanwhile.
export async function network(label: string, work: () => Promise<unknown>, done: string): Promise<boolean> {
  if (busy.value) return false;
  busy.value = label;
  try {
    return await act(work, done);
  } finally {
    busy.value = null;
    await loadBranches().catch(report);
  }
}
