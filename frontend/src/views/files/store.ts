// The files area's store: the project folder's tree (folders listed when first expanded), the
// file open in the editor pane, and the name search. Every change on disk goes through the
// core's commands; the tree is listed again where something changed.
import { computed, signal } from '@preact/signals';

import { confirm, prompt } from '../../app/dialogs';
import { showView } from '../../app/registry';
import { errorText, report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, type Reply } from '../../ipc/invoke';
import { isCoreText } from '../../ipc/core-texts';
import type { Loadable } from '../../kit/States';
import { projectPath } from '../terminals/project';
import { baseName, isUnder, parentOf, renamedPath } from './paths';
import { isSymbol, SYMBOL_SEARCH, searchRows, type SearchMode, type SearchRow } from './search';

export type FileEntry = Reply<'FileEntry'>;

export interface TreeRow {
  entry: FileEntry;
  depth: number;
}

export interface OpenFile {
  path: string;
  // A picture is shown, not edited: its data URL.
  image: string | null;
  text: string;
  saved: string;
  // A line to show, asked again with a new seq.
  goTo: { line: number; seq: number } | null;
  // Set when only the file's head is shown, read-only: the file's whole size in bytes.
  headOf: number | null;
}

// A file larger than this opens as its first bytes, read-only, until the person asks for all of it
// (1 MiB, the most of a head the core reads).
export const HEAD_BYTES = 1 << 20;

const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'svg']);
const THUMB_SIZE = 32;
const SEARCH_LIMIT = 200;

export const listings = signal<ReadonlyMap<string, Loadable<FileEntry[]>>>(new Map());
export const expanded = signal<ReadonlySet<string>>(new Set());
export const selectedPath = signal<string | null>(null);
export const openFile = signal<OpenFile | null>(null);
export const searchQuery = signal('');
export const searchMode = signal<SearchMode>('files');
export const searchHits = signal<Loadable<SearchRow[]>>({ state: 'idle' });
let goToSeq = 0;
let searchSeq = 0;

export const root = computed(() => projectPath.value.replace(/(.)\/+$/, '$1'));
export const dirty = computed(() => !!openFile.value && !openFile.value.image && openFile.value.text !== openFile.value.saved);

function setListing(dir: string, value: Loadable<FileEntry[]>): void {
  listings.value = new Map(listings.value).set(dir, value);
}

export async function loadDir(dir: string): Promise<void> {
  if (listings.value.get(dir)?.state !== 'ready') setListing(dir, { state: 'loading' });
  try {
    const entries = await invoke('list_directory', { path: dir });
    // A folder listed again may hold changed pictures: their thumbnails are asked again.
    if (entries.some((e) => thumbs.value.has(e.path))) {
      const next = new Map(thumbs.value);
      for (const e of entries) next.delete(e.path);
      thumbs.value = next;
    }
    setListing(dir, { state: 'ready', value: entries });
  } catch (e) {
    setListing(dir, { state: 'error', text: errorText(e) });
  }
}

// The tree as drawn: the root's entries, each expanded folder's below it.
export const rows = computed<TreeRow[]>(() => {
  const out: TreeRow[] = [];
  const walk = (dir: string, depth: number) => {
    const l = listings.value.get(dir);
    if (l?.state !== 'ready') return;
    for (const entry of l.value) {
      out.push({ entry, depth });
      if (entry.is_dir && expanded.value.has(entry.path)) walk(entry.path, depth + 1);
    }
  };
  if (root.value) walk(root.value, 0);
  return out;
});

// A new project folder starts a new tree.
export function showRoot(): void {
  const dir = root.value;
  if (!dir) return;
  if (!listings.value.has(dir)) {
    listings.value = new Map();
    expanded.value = new Set();
  }
  void loadDir(dir);
}

export function toggle(entry: FileEntry): void {
  const next = new Set(expanded.value);
  if (next.has(entry.path)) next.delete(entry.path);
  else {
    next.add(entry.path);
    void loadDir(entry.path);
  }
  expanded.value = next;
}

export function isPicture(name: string): boolean {
  const ext = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : '';
  return IMAGE_EXTENSIONS.has(ext);
}

// Small pictures of the tree's picture files, asked once each as rows come into view; null when
// the core has none (the row keeps its plain mark).
export const thumbs = signal<ReadonlyMap<string, string | null>>(new Map());
const thumbsAsked = new Set<string>();

export function wantThumbnail(path: string): void {
  if (thumbs.value.has(path) || thumbsAsked.has(path)) return;
  thumbsAsked.add(path);
  const done = (url: string | null) => {
    thumbsAsked.delete(path);
    thumbs.value = new Map(thumbs.value).set(path, url);
  };
  invoke('get_shell_thumbnail', { path, size: THUMB_SIZE }).then(done, () => done(null));
}

// The IDE's own icon for its button, once the core has found the IDE.
export const ideIcon = signal<string | null>(null);

export async function loadIdeIcon(): Promise<void> {
  try {
    ideIcon.value = await invoke('get_ide_icon', { size: THUMB_SIZE });
  } catch (e) {
    report(e);
  }
}

// Opens a folder or file in IntelliJ IDEA. When the core finds none, or the stored launcher is
// gone, the user names the launcher once and the opening is tried again.
export async function openInIdea(path: string, retry = true): Promise<void> {
  try {
    await invoke('open_in_idea', { path });
    toast(t('files.ideaOpened', { name: baseName(path) }));
    if (!ideIcon.value) void loadIdeIcon();
  } catch (e) {
    const text = errorText(e);
    if (!retry || !isCoreText(text, 'ideaNotFound', 'ideaPathInvalid')) return report(e);
    // Only to prefill the prompt: without it the field starts empty.
    const stored = await invoke('get_idea_path').catch(() => null);
    const title = isCoreText(text, 'ideaNotFound') ? t('files.ideaNotFound') : t('files.ideaPathInvalid');
    const launcher = await prompt(title, t('files.ideaLauncher'), stored ?? '');
    if (launcher === null) return;
    try {
      await invoke('set_idea_path', { ideaPath: launcher.trim() });
    } catch (err) {
      return report(err);
    }
    await openInIdea(path, false);
  }
}

// Opens a file in the editor pane (a picture as a picture), at a line when given. Unsaved edits
// of another file are only dropped when the user says so.
export async function open(path: string, line: number | null = null): Promise<void> {
  const current = openFile.value;
  if (current?.path === path) {
    if (line) openFile.value = { ...current, goTo: { line, seq: ++goToSeq } };
    return;
  }
  if (dirty.value && !(await confirm(t('files.discardQuestion', { name: baseName(current!.path) }), undefined, { okLabel: t('files.discard'), danger: true }))) return;
  try {
    if (isPicture(baseName(path))) {
      const image = await invoke('read_file_as_data_url', { path });
      openFile.value = { path, image, text: '', saved: '', goTo: null, headOf: null };
    } else {
      // The head says first whether the file is text and how large it is.
      const head = await invoke('read_text_file_head', { path, maxBytes: HEAD_BYTES });
      const goTo = line ? { line, seq: ++goToSeq } : null;
      if (head.truncated) openFile.value = { path, image: null, text: head.content, saved: head.content, goTo, headOf: head.totalBytes };
      else {
        const text = await invoke('read_text_file', { path });
        openFile.value = { path, image: null, text, saved: text, goTo, headOf: null };
      }
    }
    selectedPath.value = path;
  } catch (e) {
    report(e, baseName(path));
  }
}

// The whole of a file shown by its head, to edit it.
export async function openWhole(): Promise<void> {
  const file = openFile.value;
  if (!file?.headOf) return;
  try {
    const text = await invoke('read_text_file', { path: file.path });
    if (openFile.value?.path === file.path) openFile.value = { ...file, text, saved: text, headOf: null };
  } catch (e) {
    report(e, baseName(file.path));
  }
}

// The open picture onto the desktop clipboard, for another program to paste (PNG only).
export async function copyPicture(): Promise<void> {
  const file = openFile.value;
  if (!file?.image) return;
  try {
    await invoke('write_clipboard_image_from_path', { path: file.path });
    toast(t('files.pictureCopied', { name: baseName(file.path) }));
  } catch (e) {
    report(e, baseName(file.path));
  }
}

// A path clicked in a terminal: the files area comes to the front with the file at its line.
export function openAt(path: string, line: number | null): void {
  showView('files');
  void open(path, line);
}

export function edit(text: string): void {
  if (openFile.value) openFile.value = { ...openFile.value, text };
}

export async function save(): Promise<void> {
  const file = openFile.value;
  if (!file || file.image || file.headOf !== null) return;
  const text = file.text;
  try {
    await invoke('write_text_file', { path: file.path, content: text });
    if (openFile.value?.path === file.path) openFile.value = { ...openFile.value, saved: text };
    toast(t('files.saved', { name: baseName(file.path) }));
  } catch (e) {
    report(e, baseName(file.path));
  }
}

// The folder new entries go into: the selected folder, the selected file's folder, else the root.
function targetDir(): string | null {
  const sel = selectedPath.value;
  if (!sel) return root.value || null;
  const entry = rows.value.find((r) => r.entry.path === sel)?.entry;
  return entry?.is_dir ? entry.path : parentOf(sel);
}

async function relist(dir: string): Promise<void> {
  if (listings.value.has(dir)) await loadDir(dir);
}

export async function create(kind: 'file' | 'folder'): Promise<void> {
  const dir = targetDir();
  if (!dir) return toast(t('files.noRoot'), 'error');
  const name = await prompt(kind === 'file' ? t('files.newFile') : t('files.newFolder'), t('files.name'));
  if (name === null) return;
  try {
    const path = await invoke(kind === 'file' ? 'create_file' : 'create_subdir', { dir, name });
    if (dir !== root.value) expanded.value = new Set([...expanded.value, dir]);
    await loadDir(dir);
    selectedPath.value = path;
    if (kind === 'file') await open(path);
  } catch (e) {
    report(e);
  }
}

export async function rename(path: string): Promise<void> {
  const name = await prompt(t('files.renameTitle', { name: baseName(path) }), t('files.name'), baseName(path));
  if (name === null || name === baseName(path)) return;
  try {
    const to = await invoke('rename_path', { path, newName: name });
    expanded.value = new Set([...expanded.value].map((p) => renamedPath(p, path, to)));
    if (selectedPath.value) selectedPath.value = renamedPath(selectedPath.value, path, to);
    const file = openFile.value;
    if (file) openFile.value = { ...file, path: renamedPath(file.path, path, to) };
    await relist(parentOf(path));
  } catch (e) {
    report(e);
  }
}

export async function trash(path: string): Promise<void> {
  if (!(await confirm(t('files.trashQuestion', { name: baseName(path) }), undefined, { okLabel: t('files.trash'), danger: true }))) return;
  try {
    await invoke('delete_to_trash', { path });
    const file = openFile.value;
    if (file && isUnder(file.path, path)) openFile.value = null;
    if (selectedPath.value && isUnder(selectedPath.value, path)) selectedPath.value = null;
    await relist(parentOf(path));
  } catch (e) {
    report(e);
  }
}

// The search by name or symbol: the newest query's answer wins.
export async function search(query: string, mode: SearchMode = searchMode.value): Promise<void> {
  searchQuery.value = query;
  searchMode.value = mode;
  const seq = ++searchSeq;
  const text = query.trim();
  if (!text || !root.value) {
    searchHits.value = { state: 'idle' };
    return;
  }
  if (mode !== 'files' && !isSymbol(text)) {
    searchHits.value = { state: 'error', text: t('files.notSymbol') };
    return;
  }
  // The last answer stays in view until the next one replaces it.
  if (searchHits.value.state !== 'ready') searchHits.value = { state: 'loading' };
  try {
    const projectPath = root.value;
    const args = { projectPath, symbol: text, maxResults: SEARCH_LIMIT };
    const rows =
      mode === 'files'
        ? searchRows(mode, await invoke('search_project_files', { projectPath, query: text, maxResults: SEARCH_LIMIT }))
        : mode === 'definitions'
          ? searchRows(mode, await invoke(SYMBOL_SEARCH[mode], args))
          : searchRows(mode, await invoke(SYMBOL_SEARCH[mode], args));
    if (seq === searchSeq) searchHits.value = { state: 'ready', value: rows };
  } catch (e) {
    if (seq === searchSeq) searchHits.value = { state: 'error', text: errorText(e) };
  }
}
