// What a paste into a terminal sends, and when it asks first. Like Windows Terminal, a paste
// over 5 KiB asks, and so do line breaks for a program that has not turned bracketed paste on:
// there each line break runs the line before it the moment it arrives.
export const LARGE_PASTE_BYTES = 5 * 1024;

export interface PasteQuestion {
  bytes: number;
  lines: number;
  why: 'large' | 'lines';
}

// Control characters but tab, line feed and carriage return are dropped, so that pasted text can
// neither end a bracketed paste early (ESC [201~) nor press keys of its own.
export function cleanPaste(text: string): string {
  return text.replace(/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g, '');
}

export function pasteQuestion(text: string, bracketed: boolean): PasteQuestion | null {
  const bytes = new TextEncoder().encode(text).length;
  const breaks = text.match(/\r\n|\r|\n/g)?.length ?? 0;
  const lines = breaks + (/[\r\n]$/.test(text) ? 0 : 1);
  if (bytes > LARGE_PASTE_BYTES) return { bytes, lines, why: 'large' };
  if (breaks > 0 && !bracketed) return { bytes, lines, why: 'lines' };
  return null;
}
