// Paths and web addresses as they appear in terminal output and in the tree, without the DOM:
// which words of a line may name a file or are web addresses, the line a "file:12", "file:12:5"
// or "file(12,5)" points at, and the folder/name parts of a local path. Whether a word names an existing file is the core's answer.

export interface PathWord {
  start: number;  // index of the first character in the line
  text: string;
}

const OPENERS = `"'\`([{<`;
const CLOSERS = `"'\`)]}>`;
const TRAILING = `.,;:!?`;
const POSITION = /(?::(\d+)(?::(\d+))?|\((\d+)(?:,\s*(\d+))?\))$/;

// A word is worth asking about when it has a folder separator or a file extension, and is not
// another kind of address.
function looksLikePath(word: string): boolean {
  if (word.length < 3 || word.length > 1024) return false;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(word) && !word.startsWith('file://')) return false;
  return /[\\/]/.test(word) || /[\w-]\.[A-Za-z][A-Za-z0-9]{0,9}(?:$|[:(])/.test(word);
}

// The words of a line with quotes, brackets and sentence punctuation peeled off; a closing ")"
// stays when it ends a "(12,5)" position.
function peeledWords(line: string): PathWord[] {
  const out: PathWord[] = [];
  for (const m of line.matchAll(/\S+/g)) {
    let start = m.index ?? 0;
    let word = m[0];
    while (word && OPENERS.includes(word[0]!)) {
      word = word.slice(1);
      start++;
    }
    for (;;) {
      const last = word[word.length - 1];
      if (!last) break;
      if (TRAILING.includes(last) || (CLOSERS.includes(last) && !(last === ')' && /\(\d+(?:,\s*\d+)?\)$/.test(word)))) word = word.slice(0, -1);
      else break;
    }
    if (word) out.push({ start, text: word });
  }
  return out;
}

// The words of a line that may be paths.
export function pathWords(line: string): PathWord[] {
  return peeledWords(line).filter((w) => looksLikePath(w.text));
}

// The web addresses of a line (http and https), which open in the system browser.
export function urlWords(line: string): PathWord[] {
  return peeledWords(line).filter((w) => /^https?:\/\/[^/\s]/i.test(w.text));
}

// The 1-based line a path word points at, when it carries one.
export function lineOf(word: string): number | null {
  const m = POSITION.exec(word);
  if (!m) return null;
  const n = Number(m[1] ?? m[3]);
  return n > 0 ? n : null;
}

export function baseName(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export function parentOf(path: string): string {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut <= 0 ? '/' : path.slice(0, cut);
}

export function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

// The entry itself or anything below it.
export function isUnder(path: string, entry: string): boolean {
  return path === entry || path.startsWith(`${entry}/`);
}

// Paths kept under a renamed entry follow it.
export function renamedPath(path: string, from: string, to: string): string {
  return isUnder(path, from) ? to + path.slice(from.length) : path;
}
