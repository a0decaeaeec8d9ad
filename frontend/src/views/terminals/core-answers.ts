// The requests a program sends its terminal and waits for (device attributes, status and cursor
// position, a mode's state, a setting, the version) are answered by the core's screen model for
// every terminal on this machine, shown in a window or not: this emulator leaves them to it, so
// each is answered once. Remote terminals have no such model and keep this emulator's answers.
import type { IParser } from '@xterm/xterm';

const LEFT_TO_CORE = [
  { final: 'c' },
  { prefix: '>', final: 'c' },
  { final: 'n' },
  { prefix: '?', final: 'n' },
  { intermediates: '$', final: 'p' },
  { prefix: '?', intermediates: '$', final: 'p' },
  { prefix: '>', final: 'q' },
];

export function leaveRequestsToCore(term: { parser: IParser }): void {
  const handled = () => true;
  for (const id of LEFT_TO_CORE) term.parser.registerCsiHandler(id, handled);
  term.parser.registerDcsHandler({ intermediates: '$', final: 'q' }, handled);
}
