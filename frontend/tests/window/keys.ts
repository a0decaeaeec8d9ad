// Keystrokes as a person types them, turned into WebDriver actions.

import { Json } from './driver';

// A person's pace: the pause before each key, 30 to 80 ms in a fixed pattern (so that a run
// repeats the one before it).
const PACE_MS = [55, 38, 72, 46, 80, 30, 63, 51, 41, 69];

// Keys sent to the driver in one request: each request stays well inside its time limit.
const KEYS_PER_REQUEST = 25;

// How a text is typed (App.keys, typeRole, type, typeInTerminal).
export interface TypeOptions {
  // The pause before each key, instead of a person's varying one.
  perKeyMs?: number;
  // Put in at once, where typing is not what the scenario is about.
  fast?: boolean;
}

// WebDriver's modifier keys (Shift, Control, Alt, Meta; left and right).
const MODIFIERS = new Set(['\uE008', '\uE009', '\uE00A', '\uE03D', '\uE050', '\uE051', '\uE052', '\uE053']);

// The key actions of a text, in requests of KEYS_PER_REQUEST keys: a pause before each key, a
// line break as Enter, and modifiers held from where they stand until U+E000 or the text's end.
// The driver keeps held keys from one request to the next.
export function keyActions(text: string, perKeyMs?: number): Json[][] {
  const requests: Json[][] = [];
  let actions: Json[] = [];
  let keys = 0;
  const held: string[] = [];
  const release = () => held.splice(0).reverse().map((value) => ({ type: 'keyUp', value }));
  for (const ch of Array.from(text)) {
    if (ch === '\uE000') {
      actions.push(...release());
    } else if (MODIFIERS.has(ch)) {
      if (!held.includes(ch)) actions.push({ type: 'keyDown', value: ch });
      if (!held.includes(ch)) held.push(ch);
    } else {
      const value = ch === '\n' || ch === '\r' ? '\uE007' : ch;
      actions.push({ type: 'pause', duration: perKeyMs ?? PACE_MS[keys % PACE_MS.length] }, { type: 'keyDown', value }, { type: 'keyUp', value });
      if (++keys % KEYS_PER_REQUEST === 0) {
        requests.push(actions);
        actions = [];
      }
    }
  }
  actions.push(...release());
  if (actions.length) requests.push(actions);
  return requests;
}
