// While an agent session works the machine does not go to sleep: the core keeps one system request
// for every working session together. The switch in Settings ("app.keepAwake", on unless "false")
// turns it off, and the sessions holding it let go at once.
import { signal } from '@preact/signals';

import { invoke } from '../../ipc/invoke';
import { setSetting } from '../settings/store';

const KEY = 'app.keepAwake';
export const keepAwake = signal(true);
const working = new Set<string>();
const holding = new Set<string>();

// A refusal means the desktop has no sleep inhibitor; the core logs it, and the work goes on.
const quietly = (p: Promise<unknown>) => void p.catch(() => undefined);

function sync(key: string): void {
  const want = keepAwake.value && working.has(key);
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
  sync(key);
}

export async function setKeepAwake(on: boolean): Promise<void> {
  await setSetting(KEY, String(on));
  keepAwake.value = on;
  for (const key of new Set([...working, ...holding])) sync(key);
}

export async function loadKeepAwake(): Promise<void> {
  const all = await invoke('get_all_settings');
  keepAwake.value = all[KEY] !== 'false';
  for (const key of new Set([...working, ...holding])) sync(key);
}
