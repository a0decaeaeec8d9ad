// xterm.js 6.0 fits its scroll bar to the buffer after every line the output scrolls (its viewport
// listens to each scroll of the buffer), besides the fit it queues for the next frame. In WebKit
// the per-line fits were near a third of the page's main thread on fast output (`seq 1 600000`:
// 540 ms with them, 380 ms without). While output handed to xterm.js waits to be parsed, the bar
// is fitted once when a write is parsed instead, so it is right again before any event can read
// it; at any other time (a resize, the user's own scrolling) it is fitted at once as before. The
// viewport is xterm.js's own and not exported: where it is not what this expects (another
// version), nothing changes.

interface Viewport {
  // Without a position only from the viewport's listener of buffer scrolls.
  _sync(ydisp?: number): void;
}

// The terminal as far as this reaches into it; the public API has no viewport.
export interface ViewportHolder {
  _core?: { _viewport?: Partial<Viewport> };
}

// Call after the terminal is opened (the viewport comes with its element). `writing` says whether
// output handed over is not parsed yet; the function returned fits the bar if a fit was put off,
// and is called once a write is parsed.
export function fitScrollbarPerWrite(term: ViewportHolder, writing: () => boolean): () => void {
  const viewport = term._core?._viewport;
  const sync = viewport?._sync;
  if (!viewport || typeof sync !== 'function') return () => {};
  let owed = false;
  viewport._sync = (...args: [ydisp?: number]) => {
    if (args.length === 0 && writing()) {
      owed = true;
      return;
    }
    sync.apply(viewport, args);
  };
  return () => {
    if (!owed) return;
    owed = false;
    sync.call(viewport);
  };
}
