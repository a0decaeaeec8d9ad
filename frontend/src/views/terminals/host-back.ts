// When a remote host can be used again after its connection ended: the remote view's state of
// the host (its reconnection events, the person's connect) wakes the wait; a slow look at the
// core covers a state that moved before the wait began.
import { effect } from '@preact/signals';

import { states } from '../remote/store';
import { remotePty } from './api';

const RECHECK_MS = 5000;

export async function hostUsable(hostId: string): Promise<boolean> {
  return remotePty.hostConnected(hostId).catch(() => false);
}

// Resolves once the host's state turns connected after having been something else, or after a
// while, whichever is first.
export function hostStateTurns(hostId: string): Promise<void> {
  return new Promise((resolve) => {
    let down = states.value[hostId] !== 'connected';
    let done = false;
    let stop: (() => void) | null = null;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      queueMicrotask(() => stop?.());
      resolve();
    };
    const timer = setTimeout(finish, RECHECK_MS);
    stop = effect(() => {
      if (states.value[hostId] !== 'connected') down = true;
      else if (down) finish();
    });
    if (done) stop();
  });
}
