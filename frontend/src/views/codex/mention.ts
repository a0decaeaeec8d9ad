// A file named in the composer with `@`: the word before the caret that begins with `@` is the
// query of a file search; picking a file puts its path in place of that word.
export interface Mention {
  start: number;  // where the `@` stands
  query: string;  // what follows it up to the caret
}

// The mention the caret ends, or null: the `@` must begin the text or follow white space (an
// e-mail address is no mention), and the word must not hold white space.
export function mentionAt(text: string, caret: number): Mention | null {
  const before = text.slice(0, caret);
  const m = /(^|\s)@([^\s@]*)$/.exec(before);
  if (!m) return null;
  return { start: before.length - m[2].length - 1, query: m[2] };
}

// The text with the mention replaced by the path and a blank, and where the caret goes then. A
// path with white space is quoted, so it stays one word for Codex.
export function insertPath(text: string, caret: number, mention: Mention, path: string): { text: string; caret: number } {
  const word = /\s/.test(path) ? `"${path.replace(/"/g, '\\"')}"` : path;
  const head = text.slice(0, mention.start) + word + ' ';
  const rest = text.slice(caret).replace(/^ /, '');
  return { text: head + rest, caret: head.length };
}
