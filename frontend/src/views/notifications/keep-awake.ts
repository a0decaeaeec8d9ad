// While an agent session works the machine does not go to sleep: the core keeps one system request
// for every working session together. The switch in Settings ("app.keepAwake", on unless "false")
// turns it off, and the sessions holding it let go at once.
import { computed, effect } from '@preact/signals';

import { invoke } from '../../ipc/invoke';
import { setSetting, settings } from '../settings/store';

const KEY = 'app.keepAwake';
export const keepAwake = computed(() => settings.value[KEY] !== 'false');
const working = new Set<string>();
const holding = new Set<string>();

// A refusal means the desktop has no sleep inhibitor; the core logs it, and the work goes on.
const quietly = (p: Promise<unknown>) => void p.catch(() => undefined);

function sync(key: string, on: boolean): void {
  const want = on && working.has(key);
  if (want && !holding.has(key)) {
    holding.add(key);
    quietly(invoke('acquire_keepawake', { sessionId: key }));
  } else if (!want && holding.delete(key)) {
    quietly(invoke('release_keepawake', { sessionId: key }));
  }
}

export function sessionWorking(key: string, on: boolean): void {
  if (on) working.add(key);
  else working.delete(key);
  sync(key, keepAwake.peek());
}

export function setKeepAwake(on: boolean): Promise<void> {
  return setSetting(KEY, String(on));
}

// The switch, and the settings' first load at start, decide for every session at once.
effect(() => {
  const on = keepAwake.value;
  for (const key of new Set([...working, ...holding])) sync(key, on);
});
