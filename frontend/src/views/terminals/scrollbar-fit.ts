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
// and is called once a write is parsed. Called again for the same terminal (a screen handed to
// another tab), the new `writing` takes the old one's place.
export function fitScrollbarPerWrite(term: ViewportHolder, writing: () => boolean): () => void {
  const viewport = term._core?._viewport;
  if (!viewport || typeof viewport._sync !== 'function') return () => {};
  let fit = fits.get(viewport);
  if (!fit) {
    const sync = viewport._sync;
    const state: PutOff = { writing, owed: false, sync };
    viewport._sync = (...args: [ydisp?: number]) => {
      if (args.length === 0 && state.writing()) {
        state.owed = true;
        return;
      }
      sync.apply(viewport, args);
    };
    fits.set(viewport, state);
    fit = state;
  }
  const state = fit;
  state.writing = writing;
  return () => {
    if (!state.owed) return;
    state.owed = false;
    state.sync.call(viewport);
  };
}

interface PutOff {
  writing: () => boolean;
  owed: boolean;
  sync: (ydisp?: number) => void;
}
const fits = new WeakMap<object, PutOff>();
