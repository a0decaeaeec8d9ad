// One terminal tab: an xterm.js screen bound to a terminal of the core. Output comes from a
// pty_read loop and is handed to xterm.js once per frame, or once the write before it is parsed,
// without the text the rest of it scrolls out of the scroll-back; the loop stops reading while too
// much of it is not parsed yet, so a fast program waits for the screen in the core instead of
// piling up here. Keystrokes go out through pty_write one after another, the fit add-on's size
// goes to pty_resize, and the exit status ends the tab. A tab hidden for a while with nothing
// arriving gives its xterm.js screen up: the core's screen model keeps the screen and its
// scroll-back, and the tab draws them again from a snapshot once shown or once output arrives.
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { Terminal } from '@xterm/xterm';

import { isCoreText } from '../../ipc/core-texts';
import { confirm } from '../../app/dialogs';
import { collectWhenQuiet } from '../../app/web-process';
import { errorText } from '../../app/toasts';
import { t } from '../../i18n';
import { pathLinks } from '../files/terminal-links';
import { clipboard, localIo, pty, type PtyIo } from './api';
import { leaveRequestsToCore } from './core-answers';
import { restCursor } from './cursor-rest';
import { cleanPaste, pasteQuestion } from './paste';
import { fitScrollbarPerWrite, type ViewportHolder } from './scrollbar-fit';
import { scrolledPast, type FloodedTerminal } from './scrolled-past';
import type { Snapshot } from './snapshot';
import { displayState } from './display-state';
import { isWorkbenchShortcut } from './workbench-keys';

// Which back end serves the terminals; the core tells them apart only by what each refuses.
export type BackendKind = 'pty-host' | 'in-process' | 'unknown';

export interface TerminalHooks {
  backend(): BackendKind;
  exited(code: number): void;
  error(text: string): void;
  // Resolves once the PTY host is reachable again after it reported its connection down.
  hostBack(): Promise<void>;
  // The folder relative paths in the output are read from.
  baseDir(): string | null;
  // A picture's saved copy was pasted as its path.
  pasted(path: string): void;
  // What the terminal sends its program (keys, pastes), and each write of output parsed.
  input(data: string): void;
  output(): void;
  // A remote terminal's connection ended under it; the tab decides what comes next.
  lost(): void;
}

const textOf = errorText;
const ended = (text: string) => isCoreText(text, 'eof', 'unavailablePid');

// Output read but not yet parsed by xterm.js: past this the read loop waits for the parser, and
// the core holds the rest (it pauses the program) instead of the page heaping it up.
const UNPARSED_LIMIT = 2 * 1024 * 1024;
// A frame the page does not draw (a hidden window gets none) hands the output over after this.
const FRAME_FALLBACK_MS = 100;
// While a flood lasts (the last write passed over text), writes are this far apart: each parses
// only the last lines of what gathered, so fewer writes parse less. A read the core has not
// answered for FLOOD_PAUSE_MS means the output paused: what gathered is written at once, so its
// last line is not held back. Reads go on at once: the in-process back end keeps a terminal's
// output in a queue of a bounded number of reads, which a read put off fills, pausing the program.
const FLOOD_WRITE_GAP_MS = 100;
const FLOOD_PAUSE_MS = 12;
// A selection dragged out changes at every move: X's selection is taken once it rests this long.
const SELECTION_SETTLE_MS = 150;
// A tab hidden this long with no output since holds no xterm.js screen (a few megabytes of rows,
// cells and their elements); one shown again within it keeps its screen.
const DORMANT_HIDDEN_MS = 300;
// ...and one with output while hidden, once that has paused this long: a program that writes in
// bursts is not drawn anew from a snapshot after each.
const DORMANT_QUIET_MS = 30_000;

// An xterm.js terminal opened in the page with the add-ons every tab loads.
interface Screen {
  term: Terminal;
  fit: FitAddon;
}
// The screen a tab of this machine gave up last, kept for the next tab that needs one: each
// screen made anew would leave the old one's megabytes to the engine's next full collection,
// which an idle page may not see for minutes. One is enough: tabs are opened one at a time.
let spare: Screen | null = null;

export class TerminalView {
  readonly element: HTMLDivElement;
  // None while the tab is dormant.
  private xterm: Terminal | null = null;
  private fit: FitAddon | null = null;
  private bindings: { dispose(): void }[] = [];
  private pid = -1;
  private writes: Promise<unknown> = Promise.resolve();
  private sizeSent = '';  // the size the terminal's process has
  private startedAt: string | null = null;  // the size measure() handed to a process being started
  private disposed = false;
  private ended = false;
  private early = '';
  private exitCode: number | null = null;  // the host's exit status, awaited beside the reads
  private detached = false;  // the connection under a remote terminal ended: nothing is sent
  private generation = 0;   // a new pid starts a new read loop; older loops stop
  private resumeAt: number | null = null;  // the next read goes on from where the drawn snapshot ends
  private resyncWanted = false;  // the read loop rebuilds the screen from a snapshot at its next turn
  private replaying = false;  // a snapshot is being parsed at its own size: no fit until it is
  private observer: ResizeObserver;
  private batch: Uint8Array[] = [];  // read since the last write, handed over in one write
  private batchBytes = 0;
  private flushScheduled = false;
  private writing = false;  // a write handed to xterm.js whose callback has not come yet
  private flooding = false;  // the last write passed over text that scrolled away
  private wroteAt = 0;
  private askedAt: number | null = null;  // when the read the core has not answered yet went out
  private floodWait: ReturnType<typeof setTimeout> | null = null;
  private unparsed = 0;  // handed to xterm.js or batched, its write callback not yet called
  private parsedWaiters: (() => void)[] = [];
  private cursorRest: { dispose(): void } = { dispose() {} };
  private fitScrollbar: () => void = () => undefined;
  private shown = true;
  private dormantTimer: ReturnType<typeof setTimeout> | null = null;
  private dormantRows: string[] = [];  // the visible rows when the screen was given up
  private waking: Promise<void> | null = null;
  private loop = 0;  // each read loop's number: a wake starts a new one and the older stops
  private quietReplay = false;  // a wake's replay redraws what was there: no output to tell of

  constructor(
    private hooks: TerminalHooks,
    parent: HTMLElement,
    private io: PtyIo = localIo,
  ) {
    this.element = document.createElement('div');
    this.element.className = 'terminal-host';
    parent.appendChild(this.element);
    // The middle button pastes X's PRIMARY selection, the text last selected (here or in another
    // program), as every X program does; WebKit's own middle-click paste is held back. A program
    // that asked for the mouse gets the button, and Shift pastes over it, as in xterm. What is
    // selected here becomes that selection.
    // The release is held back too, whatever button it reports, once the press was the middle one.
    let middleDown = false;
    const middle = (e: MouseEvent) => {
      const term = this.xterm;
      if (!term) return;
      const press = e.type === 'mousedown';
      if (press ? e.button !== 1 || (term.modes.mouseTrackingMode !== 'none' && !e.shiftKey) : !middleDown) return;
      e.preventDefault();
      e.stopPropagation();
      if (e.type === 'mouseup') middleDown = false;
      if (!press) return;
      middleDown = true;
      void clipboard.readSelection().then((text) => (text ? this.paste(text) : undefined), (err) => this.hooks.error(t('terminal.pasteFailed', { error: textOf(err) })));
    };
    this.element.addEventListener('mousedown', middle, true);
    this.element.addEventListener('mouseup', middle, true);
    this.element.addEventListener('auxclick', (e) => e.button === 1 && e.preventDefault(), true);
    // The page's own paste (Shift+Insert) goes the one way every paste goes.
    this.element.addEventListener(
      'paste',
      (e) => {
        e.preventDefault();
        e.stopPropagation();
        const text = e.clipboardData?.getData('text/plain') ?? '';
        if (text) void this.paste(text);
      },
      true,
    );
    this.open();
    this.observer = new ResizeObserver(() => this.refit());
    this.observer.observe(this.element);
  }

  // A blank screen with this view's handlers: the spare one when there is one, else a new one.
  private open(): Terminal {
    const reused = this.io === localIo ? spare : null;
    const screen = reused ?? this.newScreen();
    if (reused) {
      spare = null;
      if (screen.term.element) this.element.appendChild(screen.term.element);
    }
    const term = screen.term;
    this.xterm = term;
    this.fit = screen.fit;
    this.fitScrollbar = fitScrollbarPerWrite(term as unknown as ViewportHolder, () => this.unparsed > 0);
    term.attachCustomKeyEventHandler((e) => this.keyHandler(e));
    this.cursorRest = restCursor(term);
    let selecting: ReturnType<typeof setTimeout> | undefined;
    this.bindings = [
      term.onSelectionChange(() => {
        clearTimeout(selecting);
        selecting = setTimeout(() => {
          const text = term.hasSelection() ? term.getSelection() : '';
          if (text) void clipboard.writeSelection(text).catch(() => undefined);
        }, SELECTION_SETTLE_MS);
      }),
      { dispose: () => clearTimeout(selecting) },
      term.registerLinkProvider(pathLinks(term, () => this.hooks.baseDir())),
      term.onData((data) => {
        this.send(data);
        this.hooks.input(data);
      }),
      term.onResize(({ cols, rows }) => this.sendSize(cols, rows)),
      term.onWriteParsed(() => {
        if (!this.quietReplay) this.hooks.output();
        this.dormantLater(DORMANT_QUIET_MS);
      }),
    ];
    delete this.element.dataset.dormant;
    return term;
  }

  // An xterm.js terminal in this view's element with the add-ons every tab loads.
  private newScreen(): Screen {
    const term = new Terminal({
      cursorBlink: true,
      // A monospace face first; then, for what agents draw beyond it, the symbols the page ships,
      // Symbola (⎿ and the other technical symbols) and colour emoji, where the desktop has them.
      fontFamily: '"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Symbols 2", Symbola, "Noto Color Emoji", monospace',
      fontSize: 14,
      scrollback: 5000,
      // The Unicode 11 widths are a proposed API of xterm.js.
      allowProposedApi: true,
      theme: { background: '#141416', foreground: '#e6e6e8' },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    // Emoji and the other wide pictographs take two cells, as the agent CLIs lay them out and as
    // the core's screen model (whose snapshots this terminal replays) counts them.
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = '11';
    term.open(this.element);
    if (this.io === localIo) leaveRequestsToCore(term);
    return { term, fit };
  }

  // Lets the screen go: blank and out of the page as the spare when there is none, else disposed.
  private release(): void {
    const term = this.xterm;
    if (!term) return;
    for (const binding of this.bindings) binding.dispose();
    this.bindings = [];
    this.cursorRest.dispose();
    this.cursorRest = { dispose() {} };
    this.fitScrollbar = () => undefined;
    term.attachCustomKeyEventHandler(() => true);
    this.xterm = null;
    const fit = this.fit;
    this.fit = null;
    if (this.io === localIo && !spare && fit && term.element) {
      term.reset();
      term.element.remove();
      spare = { term, fit };
    } else {
      term.dispose();
    }
    // The rows and cells let go here are old to the engine: only a full collection takes them.
    collectWhenQuiet();
  }

  // The terminal's screen; a dormant tab wakes for whoever needs it now.
  get term(): Terminal {
    if (!this.xterm) void this.wake(true);
    return this.xterm!;
  }

  // The visible rows, top to bottom; a dormant tab's are those it had when it gave its screen up
  // (any output since wakes it).
  visibleRows(): string[] {
    const term = this.xterm;
    if (!term) return [...this.dormantRows];
    const buffer = term.buffer.active;
    const rows: string[] = [];
    for (let y = buffer.viewportY; y < buffer.viewportY + term.rows; y++) rows.push(buffer.getLine(y)?.translateToString(true) ?? '');
    return rows;
  }

  // Shown in front. A dormant tab answers when its screen is drawn again from the snapshot.
  show(): Promise<void> | null {
    this.shown = true;
    this.element.hidden = false;
    this.element.classList.remove('covering');
    this.cancelDormant();
    if (this.xterm && !this.waking) return null;
    return this.wake(true).then(() => drawn());
  }

  // Hidden behind the tab shown now; until `drawn`, what this tab showed stays over the other's
  // first frame, which would otherwise be blank while a dormant screen comes back.
  hide(drawn: Promise<void> | null): void {
    if (!this.shown) return;
    this.shown = false;
    this.element.hidden = true;
    if (drawn) {
      this.element.classList.add('covering');
      void drawn.then(() => {
        if (!this.shown) this.element.classList.remove('covering');
      });
    }
    this.dormantLater(DORMANT_HIDDEN_MS);
  }

  private cancelDormant(): void {
    if (this.dormantTimer !== null) clearTimeout(this.dormantTimer);
    this.dormantTimer = null;
  }

  private dormantLater(ms: number): void {
    if (this.shown || !this.xterm || this.disposed) return;
    this.cancelDormant();
    this.dormantTimer = setTimeout(() => {
      this.dormantTimer = null;
      this.goDormant();
    }, ms);
  }

  // Gives the screen up, unless the tab holds what its snapshot would not give back: a
  // selection, a place scrolled back to, output still on its way, or a terminal whose screen only
  // this page has (a remote one, one that ended or has not started).
  private goDormant(): void {
    const term = this.xterm;
    if (!term || this.shown || this.disposed || this.ended || this.pid < 0 || !this.io.snapshot) return;
    const buffer = term.buffer.active;
    if (this.replaying || this.writing || this.waking || this.resyncWanted || this.batch.length > 0 || this.unparsed > 0) return this.dormantLater(DORMANT_HIDDEN_MS);
    if (term.hasSelection() || buffer.viewportY !== buffer.baseY) return;
    this.dormantRows = this.visibleRows();
    this.release();
    this.element.replaceChildren();
    this.element.dataset.dormant = '';
  }

  // Opens the screen again and draws it from the core's snapshot. With `reads`, they go on from
  // where it ends, in a new loop: the old loop drops what it reads from then on (its waiting read
  // ends empty once the new one asks), and what it wrote before is reset away by the replay.
  // Without a snapshot the old loop goes on, on a blank screen. Without `reads`, the terminal is
  // ending and only its last screen is wanted. After output arrived the replay tells of output;
  // after a show it only redraws.
  private wake(quiet: boolean, reads = true): Promise<void> {
    if (this.waking) return this.waking;
    const gen = this.generation;
    if (!this.xterm) this.open();
    this.waking = (async () => {
      let snapshot: Snapshot;
      try {
        snapshot = await this.io.snapshot!(this.pid);
      } catch (e) {
        if (this.live(gen) && reads) this.hooks.error(textOf(e));
        return;
      }
      if (!this.live(gen)) return;
      const loop = ++this.loop;
      this.quietReplay = quiet;
      await this.replay(snapshot);
      this.quietReplay = false;
      if (!this.live(gen) || loop !== this.loop) return;
      this.resumeAt = snapshot.offset;
      this.refit();
      if (reads) void this.readLoop(gen, loop);
    })().finally(() => {
      this.waking = null;
      this.dormantLater(DORMANT_QUIET_MS);
    });
    return this.waking;
  }

  // Columns and rows that fit the tab's area now, which the process is started with. The view
  // remembers them: a refit while the process starts (the page laying out the new tab) has
  // nowhere to go yet, and attach() sends it once the process is there.
  measure(): { cols: number; rows: number } {
    this.refit();
    this.startedAt = `${this.term.cols}x${this.term.rows}`;
    return { cols: this.term.cols, rows: this.term.rows };
  }

  refit(): void {
    // The snapshot's cursor moves are absolute: parsed at another size they land elsewhere. The
    // replay fits the terminal once it is parsed.
    if (!this.xterm || this.disposed || this.replaying || displayState.asleep || this.element.offsetParent === null) return;
    try {
      this.fit?.fit();
    } catch {
      // Not laid out yet: the observer calls again once it is.
    }
    this.element.dataset.size = `${this.term.cols}x${this.term.rows}`;
  }

  focus(): void {
    this.xterm?.focus();
  }

  // Starts streaming a terminal the core already runs; a restore first replays its snapshot,
  // and the reads go on from exactly where it ends.
  attach(pid: number, snapshot: Snapshot | null): void {
    this.pid = pid;
    this.element.dataset.pid = String(pid);
    this.ended = false;
    this.detached = false;
    if (this.early) {
      this.send(this.early);
      this.early = '';
    }
    this.exitCode = null;
    this.resumeAt = snapshot ? snapshot.offset : null;
    this.resyncWanted = false;
    this.dropBatch();
    const gen = ++this.generation;
    const loop = ++this.loop;
    const startedAt = snapshot ? null : this.startedAt;
    this.startedAt = null;
    const stream = () => {
      if (gen !== this.generation || this.disposed) return;
      // The process has the size it was started with (or the snapshot's); the screen's own goes
      // to it where they differ: a program that draws more rows than the screen has (tmux
      // redrawing its whole window) scrolls its top lines away.
      this.sizeSent = startedAt ?? `${this.term.cols}x${this.term.rows}`;
      this.refit();
      this.sendSize(this.term.cols, this.term.rows);
      void this.readLoop(gen, loop);
      if (this.io.exitStatus && this.hooks.backend() === 'pty-host') void this.waitExit(gen, this.io.exitStatus);
    };
    if (snapshot) void this.replay(snapshot).then(stream);
    else stream();
  }

  // The host reported output it could no longer replay: the screen is rebuilt from a fresh
  // snapshot. The read loop takes it between two reads, so no read of its own overlaps it.
  resync(): void {
    this.resyncWanted = true;
  }

  private async resyncNow(gen: number): Promise<void> {
    this.resyncWanted = false;
    // A dormant tab draws a fresh snapshot whenever it wakes.
    if (!this.xterm) return;
    try {
      const snapshot = await pty.snapshot(this.pid);
      if (!this.live(gen)) return;
      await this.replay(snapshot);
      this.resumeAt = snapshot.offset;
      this.refit();
    } catch (e) {
      if (this.live(gen)) this.hooks.error(textOf(e));
    }
  }

  // The snapshot rebuilds the screen at its own size; only once it is parsed does the screen
  // take the size of the tab (and the terminal with it). Output already handed over is parsed
  // first, so none of it lands on the rebuilt screen.
  private async replay(snapshot: Snapshot): Promise<void> {
    this.dropBatch();
    await this.parsedBelow(0);
    const term = this.xterm ?? this.open();
    term.reset();
    this.replaying = true;
    if (snapshot.cols > 0 && snapshot.rows > 0) term.resize(snapshot.cols, snapshot.rows);
    await new Promise<void>((resolve) => term.write(snapshot.data, resolve));
    this.replaying = false;
  }

  // Text for the program as if typed. xterm.js brackets it when the program turned bracketed
  // paste on; a large paste, or lines for a program that runs each as it arrives, waits for the
  // user's word.
  // True when the text went to the program.
  async paste(text: string): Promise<boolean> {
    const clean = cleanPaste(text);
    // A hidden screen that let its terminal go is drawn again first: its snapshot says whether
    // the program asked for bracketed paste.
    if (clean && !this.xterm && !this.disposed && !this.ended && this.pid >= 0 && this.io.snapshot) await this.wake(true);
    const term = this.xterm;
    if (!clean || !term) return false;
    const ask = pasteQuestion(clean, term.modes.bracketedPasteMode);
    if (ask) {
      const size = { lines: ask.lines, kib: (ask.bytes / 1024).toFixed(1) };
      const large = ask.why === 'large';
      const ok = await confirm(t(large ? 'terminal.pasteLargeQuestion' : 'terminal.pasteLinesQuestion', size), t(large ? 'terminal.pasteLargeBody' : 'terminal.pasteLinesBody'), {
        okLabel: t('terminal.pasteAnyway'),
      });
      this.focus();
      if (!ok || this.xterm !== term) return false;
    }
    term.paste(clean);
    return true;
  }

  // Keys for the program, written after everything this screen sent before it (a paste still on
  // its way among them): the core takes each write on a thread of its own, so two writes in flight
  // at once may land in either order, and an Enter ahead of its paste submits nothing.
  async typeKeys(keys: string): Promise<void> {
    this.send(keys);
    await this.writes;
  }

  // A picture on the clipboard is pasted as the path of its saved copy (agents attach a picture
  // named in the prompt); anything else as text, read by the core from the desktop's clipboard
  // (the page itself may not read it).
  private async pasteClipboard(): Promise<void> {
    try {
      const image = await clipboard.readImage();
      if (image.status === 'data') {
        this.hooks.pasted(image.path);
        await this.paste(image.path);
        return;
      }
      if (image.status === 'failed') return this.hooks.error(t('terminal.pasteFailed', { error: image.error }));
      await this.paste(await clipboard.readText());
    } catch (err) {
      this.hooks.error(t('terminal.pasteFailed', { error: textOf(err) }));
    }
  }

  copySelection(): string {
    return this.xterm?.getSelection() ?? '';
  }

  dispose(): void {
    this.disposed = true;
    this.generation++;
    this.cancelDormant();
    this.parsed(0);
    this.observer.disconnect();
    this.release();
    this.element.remove();
  }

  private live(gen: number): boolean {
    return !this.disposed && gen === this.generation && !this.ended;
  }

  private async readLoop(gen: number, loop: number): Promise<void> {
    const current = () => this.live(gen) && loop === this.loop;
    while (current()) {
      if (this.resyncWanted) {
        await this.resyncNow(gen);
        continue;
      }
      let bytes: Uint8Array;
      const from = this.resumeAt;
      this.resumeAt = null;
      try {
        bytes = await this.ask(from);
      } catch (e) {
        if (!current()) return;
        if (this.resumeAt === null) this.resumeAt = from;
        const text = textOf(e);
        if (isCoreText(text, 'readTimeout')) continue;
        if (isCoreText(text, 'hostDown')) {
          await this.hooks.hostBack();
          continue;
        }
        if (isCoreText(text, 'remoteLost')) {
          this.detach();
          return this.hooks.lost();
        }
        if (ended(text)) return this.finish(gen);
        this.hooks.error(text);
        return this.finish(gen, true);
      }
      if (!current()) return;
      if (bytes.length > 0) {
        // The snapshot a dormant tab wakes with holds these bytes already.
        if (!this.xterm) {
          void this.wake(false);
          return;
        }
        this.queueOutput(bytes);
        if (this.unparsed > UNPARSED_LIMIT) await this.parsedBelow(UNPARSED_LIMIT / 2);
        continue;
      }
      // The host answers empty after an idle wait, and at once after the exit.
      if (this.exitCode !== null) return this.end(gen, this.exitCode);
    }
  }

  private async ask(from: number | null): Promise<Uint8Array> {
    this.askedAt = performance.now();
    // A flood's write put off until a read goes unanswered is timed from this one.
    if (this.floodWait !== null) {
      clearTimeout(this.floodWait);
      this.floodWait = null;
      this.flushOutput();
    }
    try {
      return await this.io.read(this.pid, from ?? undefined);
    } finally {
      this.askedAt = null;
    }
  }

  // Output of one frame goes to xterm.js as one write: it parses and draws once for all of it.
  // While a write is parsed the next one gathers, so a flood reaches xterm.js in a few large
  // writes, each passing over the text that would only scroll out of the scroll-back.
  private queueOutput(bytes: Uint8Array): void {
    this.gather(bytes);
    if (this.flushScheduled || this.writing) return;
    this.flushScheduled = true;
    const flush = () => this.flushOutput();
    requestAnimationFrame(flush);
    setTimeout(flush, FRAME_FALLBACK_MS);
  }

  private gather(bytes: Uint8Array): void {
    this.batch.push(bytes);
    this.batchBytes += bytes.length;
    this.unparsed += bytes.length;
  }

  private flushOutput(): void {
    this.flushScheduled = false;
    const term = this.xterm;
    if (!term || this.batch.length === 0 || this.disposed || this.writing || this.floodWait !== null) return;
    if (this.flooding && !this.ended) {
      const now = performance.now();
      const due = Math.min(this.wroteAt + FLOOD_WRITE_GAP_MS, this.askedAt === null ? Infinity : this.askedAt + FLOOD_PAUSE_MS);
      if (due > now) {
        this.floodWait = setTimeout(() => {
          this.floodWait = null;
          this.flushOutput();
        }, due - now);
        return;
      }
    }
    let data: Uint8Array;
    if (this.batch.length === 1) data = this.batch[0];
    else {
      data = new Uint8Array(this.batchBytes);
      let at = 0;
      for (const b of this.batch) {
        data.set(b, at);
        at += b.length;
      }
    }
    const size = data.length;
    this.batch = [];
    this.batchBytes = 0;
    this.writing = true;
    this.wroteAt = performance.now();
    // The parser has taken every earlier write, so the state the cut depends on is the state
    // this output meets.
    const part = scrolledPast(term as unknown as FloodedTerminal, data);
    this.flooding = part.length < size;
    term.write(part, () => {
      this.writing = false;
      this.parsed(size);
      this.flushOutput();
    });
  }

  // Batched output of an older screen: a snapshot or a new terminal replaces it.
  private dropBatch(): void {
    this.unparsed -= this.batchBytes;
    this.batch = [];
    this.batchBytes = 0;
    this.parsed(0);
  }

  private parsed(size: number): void {
    this.unparsed -= size;
    if (this.xterm) this.fitScrollbar();
    const wake = this.parsedWaiters;
    this.parsedWaiters = [];
    for (const w of wake) w();
  }

  // Resolves once at most `limit` bytes wait for the parser (or the tab is gone).
  private async parsedBelow(limit: number): Promise<void> {
    while (this.unparsed > limit && !this.disposed) await new Promise<void>((resolve) => this.parsedWaiters.push(resolve));
  }

  // The host keeps a terminal after its exit, so its status can be awaited beside the reads.
  private async waitExit(gen: number, exitStatus: (pid: number) => Promise<number>): Promise<void> {
    try {
      const code = await exitStatus(this.pid);
      if (gen !== this.generation) return;
      this.exitCode = code;
    } catch (e) {
      if (gen !== this.generation || this.disposed) return;
      const text = textOf(e);
      if (isCoreText(text, 'hostDown')) {
        await this.hooks.hostBack();
        return this.waitExit(gen, exitStatus);
      }
      if (!ended(text) && !isCoreText(text, 'hostForgot')) this.hooks.error(text);
      this.end(gen, 0xffffffff);
    }
  }

  // The output has ended: in process the exit status is asked now (which also forgets it).
  private async finish(gen: number, failed = false): Promise<void> {
    if (!this.live(gen)) return;
    // In process the status forgets the terminal, and its screen with it.
    if (!this.xterm || this.waking) await this.wake(false, false);
    if (!this.live(gen)) return;
    if (failed) return this.end(gen, 0xffffffff);
    try {
      // A remote terminal's host may have given no status: its end is shown without one.
      const status = this.io.exitStatus;
      return this.end(gen, this.exitCode ?? (status ? await status(this.pid) : ((await this.io.endStatus?.(this.pid)) ?? 0xffffffff)));
    } catch (e) {
      const text = textOf(e);
      if (!ended(text)) this.hooks.error(text);
      this.end(gen, 0xffffffff);
    }
  }

  private end(gen: number, code: number): void {
    if (!this.live(gen)) return;
    // The exit line goes below the screen as it was.
    if (!this.xterm || this.waking) {
      void this.wake(false, false).then(() => this.end(gen, code));
      return;
    }
    this.ended = true;
    this.note(t('terminal.exitedLine', { code: code > 0x7fffffff ? code - 0x100000000 : code }));
    this.hooks.exited(code);
  }

  // A line of the tab's own under the output, dimmed and bracketed, after the last output (which
  // may still be waiting for the write before it).
  note(text: string): void {
    this.gather(new TextEncoder().encode(`\r\n\x1b[2m[${text}]\x1b[0m\r\n`));
    this.flushOutput();
  }

  // No terminal under the tab for now (its remote connection ended): keys and sizes go nowhere
  // until the next attach.
  detach(): void {
    this.detached = true;
    this.generation++;
  }

  // The tab ends without its program's word (a remote shell gone while disconnected), as said.
  endWith(text: string): void {
    if (this.ended) return;
    this.ended = true;
    this.generation++;
    this.note(text);
    this.hooks.exited(0xffffffff);
  }

  private send(data: string): void {
    if (this.ended || this.detached) return;
    // Keys typed while the terminal's process is still starting go out once it is there.
    if (this.pid < 0) {
      this.early += data;
      return;
    }
    const pid = this.pid;
    this.writes = this.writes
      .then(() => this.io.write(pid, data))
      .catch((e) => {
        if (!this.ended) this.hooks.error(textOf(e));
      });
  }

  private sendSize(cols: number, rows: number): void {
    const size = `${cols}x${rows}`;
    if (this.ended || this.detached || this.pid < 0 || size === this.sizeSent) return;
    this.sizeSent = size;
    const pid = this.pid;
    this.writes = this.writes
      .then(() => this.io.resize(pid, cols, rows))
      .catch((e) => {
        if (!this.ended) this.hooks.error(textOf(e));
      });
  }

  // Ctrl+Shift+C / Ctrl+Shift+V copy and paste as in a Linux terminal, through the desktop's
  // clipboard as the core reaches it; the workbench's own shortcuts pass through to the page.
  private keyHandler(e: KeyboardEvent): boolean {
    if (e.type !== 'keydown') return true;
    if (e.ctrlKey && e.shiftKey && (e.code === 'KeyC' || e.code === 'KeyV')) {
      e.preventDefault();
      if (e.code === 'KeyC') {
        const text = this.copySelection();
        if (text) clipboard.writeText(text).catch((err) => this.hooks.error(t('terminal.copyFailed', { error: textOf(err) })));
      } else {
        void this.pasteClipboard();
      }
      return false;
    }
    if (isWorkbenchShortcut(e)) return false;
    return true;
  }
}

// Resolves once what was written is on screen: two frames on, or at the latest after the frame
// fallback (a hidden window draws none).
function drawn(): Promise<void> {
  return new Promise((resolve) => {
    setTimeout(resolve, FRAME_FALLBACK_MS);
    requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
  });
}
