// Keystrokes as a person types them, turned into WebDriver actions.

import { Json } from './driver';

// A person's pace: the time from one key to the next, 30 to 80 ms in a fixed pattern (so that a run
// repeats the one before it).
const PACE_MS = [55, 38, 72, 46, 80, 30, 63, 51, 41, 69];

// Keys sent to the driver in one request: each request stays well inside its time limit.
const KEYS_PER_REQUEST = 25;

// How a text is typed (App.keys, typeRole, type, typeInTerminal).
export interface TypeOptions {
  // The time from one key to the next, instead of a person's varying one.
  perKeyMs?: number;
  // Put in at once, where typing is not what the scenario is about.
  fast?: boolean;
}

// WebDriver's modifier keys (Shift, Control, Alt, Meta; left and right).
const MODIFIERS = new Set(['\uE008', '\uE009', '\uE00A', '\uE03D', '\uE050', '\uE051', '\uE052', '\uE053']);

// The input sources of one request to the driver: the keyboard's actions, and beside them a
// pacer's pauses, one in each tick (what the keys will at least take, for the request's bound).
export interface KeyRequest {
  sources: Json[];
  pausedMs: number;
  pressed: number;
}

// The key actions of a text, in requests of KEYS_PER_REQUEST keys: each key pressed and let go
// over its pause, a line break as Enter, and modifiers held from where they stand until U+E000 or
// the text's end. The driver keeps held keys from one request to the next.
// The pause runs in a source of its own, beside the key in the same tick: a tick lasts as long as
// the longer of the two, so a key comes its pause after the one before it, as a person's rhythm
// does, not its pause plus the time the page took to handle the one before.
export function keyActions(text: string, perKeyMs?: number): KeyRequest[] {
  const requests: KeyRequest[] = [];
  let keyboard: Json[] = [];
  let pacer: Json[] = [];
  let pausedMs = 0;
  let pressed = 0;
  let keys = 0;
  const held: string[] = [];
  const tick = (action: Json, ms = 0) => {
    keyboard.push(action);
    pacer.push({ type: 'pause', duration: ms });
    pausedMs += ms;
    if (action.type === 'keyDown') pressed++;
  };
  const release = () => held.splice(0).reverse().forEach((value) => tick({ type: 'keyUp', value }));
  const flush = () => {
    requests.push({ sources: [{ type: 'key', id: 'keyboard', actions: keyboard }, { type: 'none', id: 'pace', actions: pacer }], pausedMs, pressed });
    keyboard = [];
    pacer = [];
    pausedMs = 0;
    pressed = 0;
  };
  for (const ch of Array.from(text)) {
    if (ch === '\uE000') {
      release();
    } else if (MODIFIERS.has(ch)) {
      if (!held.includes(ch)) {
        tick({ type: 'keyDown', value: ch });
        held.push(ch);
      }
    } else {
      const value = ch === '\n' || ch === '\r' ? '\uE007' : ch;
      // Held for half the pause, then the rest of it before the next key goes down.
      const pause = perKeyMs ?? PACE_MS[keys % PACE_MS.length]!;
      tick({ type: 'keyDown', value }, Math.ceil(pause / 2));
      tick({ type: 'keyUp', value }, Math.floor(pause / 2));
      if (++keys % KEYS_PER_REQUEST === 0) flush();
    }
  }
  release();
  if (keyboard.length) flush();
  return requests;
}
