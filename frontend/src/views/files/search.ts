// The files area's search, without the DOM: by file name, or a symbol's definitions or
// references; every answer becomes rows of one shape that open a file (at a line).

import type { Reply } from '../../ipc/invoke';

export type SearchMode = 'files' | 'definitions' | 'references';

export type FileHit = Reply<'FileSearchResult'>;
export type DefinitionHit = Reply<'SymbolDefinition'>;
export type ReferenceHit = Reply<'SymbolReference'>;

export interface SearchRow {
  key: string;
  path: string;
  line: number | null;
  // The row's name (what a list announces) and the text under it.
  title: string;
  detail: string;
}

export const SYMBOL_SEARCH = {
  definitions: 'find_symbol_definitions',
  references: 'find_symbol_references',
} as const;

// A symbol is one identifier; the core would find nothing for anything else.
export function isSymbol(text: string): boolean {
  return /^[\p{L}_$][\p{L}\p{N}_$]*$/u.test(text);
}

// Each mode with the answer of its own command.
export function searchRows(mode: 'files', reply: FileHit[]): SearchRow[];
export function searchRows(mode: 'definitions', reply: DefinitionHit[]): SearchRow[];
export function searchRows(mode: 'references', reply: ReferenceHit[]): SearchRow[];
export function searchRows(mode: SearchMode, reply: FileHit[] | DefinitionHit[] | ReferenceHit[]): SearchRow[] {
  if (mode === 'files')
    return (reply as FileHit[]).map((h) => ({ key: h.absolute_path, path: h.absolute_path, line: null, title: h.relative_path, detail: h.file_name }));
  if (mode === 'definitions')
    return (reply as DefinitionHit[]).map((h) => ({
      key: `${h.absolute_path}:${h.line}`,
      path: h.absolute_path,
      line: h.line,
      title: `${h.relative_path}:${h.line}`,
      detail: `${h.kind} · ${h.snippet.trim()}`,
    }));
  return (reply as ReferenceHit[]).map((h) => ({
    key: `${h.absolute_path}:${h.line}:${h.column}`,
    path: h.absolute_path,
    line: h.line,
    title: `${h.relative_path}:${h.line}:${h.column}`,
    detail: `${h.is_definition ? '◆ ' : ''}${h.snippet.trim()}`,
  }));
}
