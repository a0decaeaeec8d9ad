// Files, folders and links opened outside the page, by the desktop's own handlers: the shell's
// opener decides what it admits (web, mail and phone links, file URLs, local paths) and its
// refusal is shown like any other.
import { invokeShell } from '../ipc/invoke';
import { report } from './toasts';

// An address with a scheme ("https:", "mailto:"); relative links and anchors are not addresses.
export function isAddress(href: string): boolean {
  return /^[a-z][a-z0-9+.-]*:/i.test(href);
}

export function openUrl(url: string): Promise<void> {
  return invokeShell<null>('plugin:opener|open_url', { url }).then(() => undefined, (e) => report(e));
}

// A file in the program registered for its type, a folder in the file manager.
export function openPath(path: string): Promise<void> {
  return invokeShell<null>('plugin:opener|open_path', { path }).then(() => undefined, (e) => report(e));
}

// The entry shown selected in its folder.
export function revealPath(path: string): Promise<void> {
  return invokeShell<null>('plugin:opener|reveal_item_in_dir', { paths: [path] }).then(() => undefined, (e) => report(e));
}
