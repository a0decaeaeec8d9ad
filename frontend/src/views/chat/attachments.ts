// Pictures and text files that go with a chat message. A picture reaches Claude Code as an image
// part: its bytes become an owner-only copy the core keeps (the chat process reads it while the
// message is sent, and the copy goes after). A text file goes as a text part with its name.
import { t } from '../../i18n';
import type { Records } from '../../ipc/records';

export type UserContentPart = Records['UserContentPart'];

// Claude Code takes no larger picture inline (the core refuses one too, but only when sending).
export const IMAGE_MAX_BYTES = 5 * 1024 * 1024;
// A text file beyond this is more than a message should carry; the agent can read it from disk.
export const TEXT_MAX_BYTES = 256 * 1024;

export type Attachment = { kind: 'image'; name: string; path: string } | { kind: 'file'; name: string; text: string };

// The picture formats Claude Code reads, by their first bytes.
export function imageType(head: Uint8Array): string | null {
  const starts = (...b: number[]) => b.every((v, i) => head[i] === v);
  if (starts(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'image/png';
  if (starts(0xff, 0xd8, 0xff)) return 'image/jpeg';
  if (starts(0x47, 0x49, 0x46, 0x38)) return 'image/gif';
  const riff = starts(0x52, 0x49, 0x46, 0x46);
  if (riff && head.length >= 12 && String.fromCharCode(...head.subarray(8, 12)) === 'WEBP') return 'image/webp';
  return null;
}

// The text of a file that is text (UTF-8 without NUL), or null.
export function textOf(bytes: Uint8Array): string | null {
  if (bytes.includes(0)) return null;
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

export type Sorted = { kind: 'image'; mime: string } | { kind: 'file'; text: string } | { kind: 'refused'; why: string };

// What a chosen or dropped file becomes, or why it cannot go.
export function sortFile(name: string, bytes: Uint8Array): Sorted {
  const mime = imageType(bytes);
  if (mime) {
    if (bytes.length > IMAGE_MAX_BYTES) return { kind: 'refused', why: t('chat.attach.imageTooLarge', { name, mb: String(IMAGE_MAX_BYTES >> 20) }) };
    return { kind: 'image', mime };
  }
  if (bytes.length > TEXT_MAX_BYTES) return { kind: 'refused', why: t('chat.attach.textTooLarge', { name, kb: String(TEXT_MAX_BYTES >> 10) }) };
  const text = textOf(bytes);
  if (text === null) return { kind: 'refused', why: t('chat.attach.unknown', { name }) };
  return { kind: 'file', text };
}

// The message as the parts Claude Code is sent: the typed words, then each attachment in the
// order it was added.
export function contentParts(text: string, attached: readonly Attachment[]): UserContentPart[] {
  const parts: UserContentPart[] = text ? [{ kind: 'text', text }] : [];
  for (const a of attached)
    parts.push(a.kind === 'image' ? { kind: 'imagePath', path: a.path } : { kind: 'text', text: `${a.name}:\n${a.text}` });
  return parts;
}
