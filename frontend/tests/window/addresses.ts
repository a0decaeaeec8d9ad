// An address the core takes for a public one, on the test's own loopback device: inside the
// network namespace of a test run with LOOPBACK_ONLY (scripts/loopback-only.sh) nothing sent to it
// can leave the machine, so the core's refusal of internal addresses stays as it is for the test.

import { execFileSync } from 'node:child_process';

// A documentation range (RFC 5737): routed nowhere, and public to the core's address check.
const ADDRESS = '198.51.100.7';

// The address once it is on this namespace's loopback device, or why it cannot be.
export function sandboxedPublicAddress(): { address: string } | { skip: string } {
  if (process.env.TARNLEX_LOOPBACK_ONLY !== '1') return { skip: 'not inside a network namespace with only loopback (unshare -n refused here)' };
  const held = () => execFileSync('ip', ['-brief', 'address', 'show', 'dev', 'lo'], { encoding: 'utf8' }).includes(`${ADDRESS}/32`);
  if (!held()) execFileSync('ip', ['address', 'add', `${ADDRESS}/32`, 'dev', 'lo']);
  return { address: ADDRESS };
}
