const code = (c: string) => `\\u{${c.codePointAt(0)!.toString(16).padStart(4, '0')}}`;

// A word as the program receives it, every character outside printable ASCII shown by its code,
// so a separator that only looks like a blank cannot hide a second switch.
export function visibleWord(word: string): string {
  return word.replace(/[^\x21-\x7e]/gu, code);
}

// Typed text as it will reach a terminal: its control characters and invisible separators by
// their codes (Enter shows as \u{000d}), the rest as it reads.
export function visibleKeys(text: string): string {
  return text.replace(/[\x00-\x1f\x7f-\x9f\u200b-\u200f\u2028\u2029\ufeff]/gu, code);
}

const BREAK_MARKS: Record<string, string> = { '\n': '⏎', '\r': '␍', '\r\n': '␍⏎' };

// A text to be pasted with every line break marked where it stands (⏎ a line feed, ␍ a carriage
// return, which submits the line before it) and its other controls by code.
export function markedBreaks(text: string): string {
  return text
    .split(/(\r\n|\r|\n)/)
    .map((part, i) => (i % 2 ? `${BREAK_MARKS[part]}\n` : visibleKeys(part)))
    .join('');
}
