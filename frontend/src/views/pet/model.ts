import type { Reply } from '../../ipc/invoke';
// The desktop pet's records as the core sends them, and the pure rules the pet window draws by:
// which picture a state shows, a sprite's frame, and where the window goes.

// A pack as the core loads it (its manifest and its pictures as data URLs by file name).
export type LoadedPetPack = Reply<'LoadedPetPack'>;
export type PetManifest = LoadedPetPack['manifest'];

// The settings as the core keeps them (38 members).
export type PetConfig = Reply<'PetConfig'>;

export type PetMemory = Reply<'PetMemory'>;

// The label the access table knows the pet's window by.
export const PET_WINDOW = 'desktop-pet';
// The pet window's script errors, sent to the main window to be shown: { text }.
export const PET_PAGE_ERROR = 'pet:page-error';

// The pack the pet wears: the configured one when installed, else the first by name, else none
// (the window then draws its own figure).
export function wornPack(packs: LoadedPetPack[], activePackId: string): LoadedPetPack | null {
  return packs.find((p) => p.manifest.id === activePackId) ?? packs[0] ?? null;
}

export type PetPicture =
  | { kind: 'image'; url: string }
  | { kind: 'sprite'; url: string; frameW: number; frameH: number; row: number; col: number; frames: number; fps: number }
  | { kind: 'none' };

// What a state draws: an image pack's picture for the state, else its base, thumbnail or any
// picture; a sprite pack's row for the state, else its "idle" row, else the first.
export function pictureFor(pack: LoadedPetPack | null, state: string): PetPicture {
  if (!pack) return { kind: 'none' };
  const { manifest: m, assets } = pack;
  if (m.kind === 'sprite' && m.sprite && assets[m.sprite.sheet]) {
    const s = m.sprite;
    const row = s.states[state] ?? s.states.idle ?? Object.values(s.states)[0] ?? { row: 0, col: 0, frames: 1 };
    return { kind: 'sprite', url: assets[s.sheet], frameW: s.frameW, frameH: s.frameH, row: row.row, col: row.col, frames: Math.max(1, row.frames), fps: s.fps > 0 ? s.fps : 8 };
  }
  const named = [m.states?.[state]?.image, m.base, m.thumbnail].find((n) => n && assets[n]);
  const url = named ? assets[named] : Object.values(assets)[0];
  return url ? { kind: 'image', url } : { kind: 'none' };
}

// The sprite frame shown at a time (milliseconds since the state began).
export function spriteFrame(frames: number, fps: number, elapsedMs: number): number {
  return Math.floor((elapsedMs * fps) / 1000) % Math.max(1, frames);
}

// The page's own figure floats up and down by this share of its height, once per period.
export const FLOAT_PERIOD_MS = 3000;
export const FLOAT_RATE = 8;
const FLOAT_DEPTH = 0.06;

// How far up the floating figure is at a time (share of its height, 0 at rest), eased at both ends
// and taken in whole frames of FLOAT_RATE per second: the window is drawn again only per frame.
export function floatLift(elapsedMs: number): number {
  const frameMs = 1000 / FLOAT_RATE;
  const at = ((Math.floor(elapsedMs / frameMs) * frameMs) % FLOAT_PERIOD_MS) / FLOAT_PERIOD_MS;
  return (FLOAT_DEPTH * (1 - Math.cos(2 * Math.PI * at))) / 2;
}

// Whether the figure moves now: only while something happens to it (it speaks, walks, waits on
// an answer or has the pointer over it), never while its window is out of sight or tucked
// behind an edge. A still figure draws nothing until the next change.
export interface Liveliness {
  visible: boolean;
  tucked: boolean;
  speaking: boolean;
  walking: boolean;
  thinking: boolean;
  pointed: boolean;
}
export function figureMoves(s: Liveliness): boolean {
  if (!s.visible || s.tucked) return false;
  return s.speaking || s.walking || s.thinking || s.pointed;
}

export interface Area {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The window's size in logical pixels for the pack's size and the configured scale.
export function windowSize(pack: LoadedPetPack | null, scale: number): { width: number; height: number } {
  const s = Number.isFinite(scale) && scale > 0 ? Math.min(scale, 4) : 1;
  const w = pack?.manifest.size.w ?? 150;
  const h = pack?.manifest.size.h ?? 190;
  return { width: Math.round(w * s), height: Math.round(h * s) };
}

// Where the pet's window may stand without covering the main window: its saved place when that
// lies on the work area and off the main window, else the first corner of the work area (bottom
// right, bottom left, top right, top left, with a margin) off it; none when the screen is not
// known or every corner would cover the main window (a maximised or screen-wide one).
export function windowPlace(
  posX: number,
  posY: number,
  size: { width: number; height: number },
  work: Area | null,
  main: Area | null,
): { x: number; y: number } | null {
  if (!work) return null;
  const margin = 24;
  const clear = (x: number, y: number) =>
    x >= work.x && y >= work.y && x + size.width <= work.x + work.width && y + size.height <= work.y + work.height &&
    !(main && x < main.x + main.width && main.x < x + size.width && y < main.y + main.height && main.y < y + size.height);
  if (posX >= 0 && posY >= 0 && clear(posX, posY)) return { x: posX, y: posY };
  const right = work.x + work.width - size.width - margin;
  const bottom = work.y + work.height - size.height - margin;
  const left = work.x + margin;
  const top = work.y + margin;
  const corner = [
    { x: right, y: bottom },
    { x: left, y: bottom },
    { x: right, y: top },
    { x: left, y: top },
  ].find((p) => clear(p.x, p.y));
  return corner ?? null;
}

// What the pet says of a session event the page reports, by the options that switch it: the line's
// text key with its values, and the state it is drawn in; nothing for an event it keeps quiet on.
export interface PetLine {
  key: 'pet.say.done' | 'pet.say.error' | 'pet.say.long' | 'pet.say.waiting';
  vars: Record<string, string>;
  state: string;
}
export function petLine(event: { event: string; session_title: string; elapsed: string }, c: Pick<PetConfig, 'errorAlert' | 'longTaskAlert'>): PetLine | null {
  const vars = { title: event.session_title, elapsed: event.elapsed };
  switch (event.event) {
    case 'answer_done':
      return { key: 'pet.say.done', vars, state: 'happy' };
    case 'session_error':
      return c.errorAlert ? { key: 'pet.say.error', vars, state: 'sad' } : null;
    case 'long_running':
      return c.longTaskAlert ? { key: 'pet.say.long', vars, state: 'working' } : null;
    case 'idle_waiting_input':
      return { key: 'pet.say.waiting', vars, state: 'idle' };
    default:
      return null;
  }
}
