// New terminal, close, next and previous tab: the keys GNOME Terminal uses, plus Ctrl+Tab; and
// the palette (Ctrl+Shift+P), which every view shares.
export function isWorkbenchShortcut(e: KeyboardEvent): boolean {
  if (e.ctrlKey && e.shiftKey && (e.code === 'KeyT' || e.code === 'KeyW' || e.code === 'KeyP')) return true;
  if (e.ctrlKey && (e.code === 'PageUp' || e.code === 'PageDown' || e.code === 'Tab')) return true;
  return false;
}
