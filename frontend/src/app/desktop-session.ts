// What this desktop session lets the application do (Wayland places no window for a client, gives
// it no global keys and lets it type into no other window).
import { signal } from '@preact/signals';

import { invoke } from '../ipc/invoke';
import type { ReplyRecords } from '../ipc/replies.gen';

export type DesktopSession = ReplyRecords['DesktopSession'];

export const desktopSession = signal<DesktopSession | null>(null);

// Asked each time: the answer is the core's at once, and a page may outlive a display change.
export async function loadDesktopSession(): Promise<DesktopSession | null> {
  desktopSession.value = await invoke('desktop_session_info');
  return desktopSession.value;
}
