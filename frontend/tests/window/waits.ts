// Waits that poll a condition within a bound, and say what they waited for and the machine's load
// when it runs out.

import { machineLoad } from './machine';

// A condition's default bound. On a two-core machine running the rest of the suite, one page
// update can take many seconds; the bound only ends a wait that would never be met.
export const WAIT_MS = 60000;

// How long one check may outlast its wait's bound.
const PROBE_GRACE_MS = 10000;

// The pause before the next check: short while the condition is likely to come at once, longer
// once a wait goes on (a start, an install, a message that leaves by itself), where each check
// costs the page, the application and the driver for nothing. A wait whose length a benchmark
// reports (timed) checks every 100 ms throughout.
function pauseAfter(waitedMs: number, timed: boolean): number {
  if (timed || waitedMs < 2000) return 100;
  return waitedMs < 10000 ? 250 : 500;
}

export async function waitFor<T>(what: string, probe: () => Promise<T | null | undefined | false>, timeoutMs = WAIT_MS, timed = false): Promise<T> {
  const started = Date.now();
  const deadline = started + timeoutMs;
  let last: unknown = null;
  for (;;) {
    // A check that itself never answers (a request to a hung server) ends with the wait.
    let bound: NodeJS.Timeout | undefined;
    const limit = Math.max(deadline - Date.now(), 0) + PROBE_GRACE_MS;
    const outlasted = new Promise<never>((_, reject) => {
      bound = setTimeout(() => reject(new Error(`a check did not answer in ${limit / 1000} s`)), limit);
    });
    try {
      const value = await Promise.race([probe(), outlasted]);
      if (value) return value;
    } catch (e) {
      last = e;
    } finally {
      clearTimeout(bound);
    }
    if (Date.now() > deadline)
      throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${what}${last ? `: ${String(last)}` : ''}\n${machineLoad()}`);
    await new Promise((r) => setTimeout(r, pauseAfter(Date.now() - started, timed)));
  }
}
