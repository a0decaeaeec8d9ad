// What the application's web process offers its own pages beside the IPC bridge (an extension
// the shell loads into it): a collection of the page's script garbage, asked for once the page has
// let much go and done once it has been quiet for a few seconds. A page elsewhere (the unit tests'
// DOM, another engine) has none, and nothing is asked.
declare global {
  interface Window {
    tarnlexWebProcess?: { collectWhenQuiet(): void };
  }
}

export function collectWhenQuiet(): void {
  window.tarnlexWebProcess?.collectWhenQuiet();
}
