// Paths and web addresses printed in a terminal become links. Each word that may name a file is
// put to the core (relative to the terminal's folder); a click opens the file it names at its
// line, and a Ctrl-click (or a click on a folder's name ending in "/") hands it to the desktop's
// own handler. A web address opens in the system browser.
import type { IBufferLine, ILink, ILinkProvider, Terminal } from '@xterm/xterm';

import { openPath, openUrl } from '../../app/opener';
import { report } from '../../app/toasts';
import { invoke } from '../../ipc/invoke';
import { lineOf, pathWords, urlWords, type PathWord } from './paths';
import { openAt } from './store';

const KNOWN_LIMIT = 500;
// Words already found to name a file, by folder and word; a miss is asked again next time, as
// the file may have been made since.
const known = new Map<string, string>();

async function resolve(word: string, baseDir: string | null): Promise<string | null> {
  const key = `${baseDir ?? ''}\n${word}`;
  const hit = known.get(key);
  if (hit) return hit;
  const path = await invoke('resolve_terminal_path', { raw: word, baseDir });
  if (path) {
    if (known.size >= KNOWN_LIMIT) known.delete(known.keys().next().value!);
    known.set(key, path);
  }
  return path;
}

// The line's text and, for each of its characters, the 1-based cell it starts in (wide
// characters take two cells).
function lineText(line: IBufferLine, cols: number): { text: string; cells: number[] } {
  let text = '';
  const cells: number[] = [];
  for (let x = 0; x < cols; x++) {
    const cell = line.getCell(x);
    if (!cell || cell.getWidth() === 0) continue;
    const chars = cell.getChars() || ' ';
    for (let i = 0; i < chars.length; i++) cells.push(x + 1);
    text += chars;
  }
  return { text, cells };
}

function range(cells: number[], w: PathWord, y: number): ILink['range'] {
  return { start: { x: cells[w.start]!, y }, end: { x: cells[w.start + w.text.length - 1]!, y } };
}

const decorations = { underline: true, pointerCursor: true };

export function pathLinks(term: Terminal, baseDir: () => string | null): ILinkProvider {
  return {
    provideLinks(y, callback) {
      const line = term.buffer.active.getLine(y - 1);
      if (!line) return callback(undefined);
      const { text, cells } = lineText(line, term.cols);
      const links: ILink[] = urlWords(text).map((w) => ({ range: range(cells, w, y), text: w.text, decorations, activate: () => void openUrl(w.text) }));
      const words = pathWords(text);
      if (!words.length) return callback(links.length ? links : undefined);
      const dir = baseDir();
      // A word that does not resolve to a file is not a link.
      void Promise.all(words.map((w) => resolve(w.text, dir).catch(() => null))).then((paths) => {
        words.forEach((w, i) => {
          const path = paths[i];
          if (!path) return;
          links.push({
            range: range(cells, w, y),
            text: w.text,
            decorations,
            activate: (event: MouseEvent) => {
              if (event.ctrlKey || event.metaKey || w.text.endsWith('/')) return void openPath(path);
              try {
                openAt(path, lineOf(w.text));
              } catch (e) {
                report(e);
              }
            },
          });
        });
        callback(links.length ? links : undefined);
      });
    },
  };
}
