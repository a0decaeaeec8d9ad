// Drives the real tarnlex under Xvfb through WebKitWebDriver. Each App is one application
// process with its own data folders (and, when asked, its own PTY host), so tests stay
// independent. Waits poll a condition; nothing sleeps for a fixed time. Every wait here has a
// bound (a condition, a driver request, a child process) and one that runs out says what it
// waited for and how loaded the machine was; a scenario that fails in an application leaves a
// screenshot and the page's text (see withApp).

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync, openSync } from 'node:fs';
import { Agent } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, before } from 'node:test';

import { machineLoad } from './machine';
import { BIN_DIR, BUILD_DIR, TOOLS_DIR } from './build-tree';
import { Desktop, Xvfb } from './desktops';
import { DriverAnswer, driverRequest, Json } from './driver';
import { keyActions, TypeOptions } from './keys';
import { alive, descendantsOf, execFileAsync, freePort, listensOn, readlinkOr, spawnOwned, stopChild } from './processes';
import { ROLE_QUERY } from './roles';
import { WAIT_MS, waitFor } from './waits';

export * from './build-tree';
export * from './waits';
export * from './processes';
export * from './desktops';
export * from './keys';
export * from './driver';
export * from './addresses';

// How long the driver may take to start the application and hear from its page.
const SESSION_START_MS = 180000;

// How long any other request to the driver may take; a script runs 30 s at most.
const REQUEST_MS = 60000;

// What WebKit prints when a driver asks a browser for a second automation session.
const DOUBLE_AUTOMATION_SESSION = 'already has an active automation session';

// How long each part of a failure's report may take.
const REPORT_MS = 15000;

// How much of the page's text a failure's report shows.
const REPORT_TEXT = 6000;

// Where failed scenarios leave their screenshots.
const FAILURES_DIR = join(BUILD_DIR, 'frontend', 'failures');

let failures = 0;

// What each typed key adds to that: the driver waits for the page to handle every key.
const KEY_MS = 2000;

// How soon the page must answer a script once a scenario is over.
const RESPONSIVE_MS = 5000;

// The key under which the driver names an element.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// Runs in the page: a guard on the next click of the mouse, meant for arguments[0]. A press (a
// trusted pointerdown or mousedown) that reaches anything but the element or one inside it is
// kept from the page with the rest of its click (no focus, no default action, no handler); so is
// a release that the element, moved since its press, no longer lies under. TAKE_CLICK_GUARD puts
// the guard down and names what such a click reached instead, or that the element was disabled
// when it came (a disabled control hears no mouse).
const ARM_CLICK_GUARD = `
window.__tarnlexClickGuard?.disarm();
{
  const el = arguments[0];
  const types = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'dblclick', 'auxclick'];
  const place = () => { const r = el.getBoundingClientRect(); return r.left + ',' + r.top + ',' + r.width + ',' + r.height; };
  const named = (t) => {
    const name = (t.getAttribute && t.getAttribute('aria-label')) || (t.textContent || '').trim().slice(0, 40);
    return (t.tagName || 'the page').toLowerCase() + (name ? ' "' + name + '"' : '');
  };
  const guard = { el, pressed: null, at: '', moved: false, other: '' };
  const judge = (e) => {
    if (!e.isTrusted) return;
    if (e.type === 'pointerdown' || e.type === 'mousedown') {
      if (guard.pressed === null) {
        guard.pressed = el.contains(e.target);
        guard.at = place();
        if (!guard.pressed) guard.other = named(e.target);
      }
    } else if (guard.pressed && !guard.moved && !el.contains(e.target) && el.isConnected && place() !== guard.at) {
      guard.moved = true;
      guard.other = named(e.target);
    }
    if (guard.pressed === false || guard.moved) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  };
  guard.disarm = () => {
    for (const t of types) window.removeEventListener(t, judge, true);
    window.__tarnlexClickGuard = undefined;
  };
  for (const t of types) window.addEventListener(t, judge, true);
  window.__tarnlexClickGuard = guard;
}`;
const TAKE_CLICK_GUARD = `
const g = window.__tarnlexClickGuard;
if (!g) return null;
g.disarm();
if (g.pressed === null && g.el.isConnected && g.el.matches(':disabled')) return 'nothing: the element was disabled when the mouse came';
return g.pressed === false || g.moved ? g.other : null;`;
// How many clicks meant for one element may miss it (moved away or disabled under the mouse) before
// a scenario fails: a page that keeps doing that to what a person means to click is at fault.
const MISSED_CLICKS = 5;

export interface AppOptions {
  ptyHost?: boolean;
  // Started as `make run` starts it: the executable hands itself over to the watchdog, which runs
  // the PTY host and the application (see startWatched).
  watchdog?: boolean;
  toolsOnPath?: boolean;
  noGpu?: boolean;
  // Files written under the temporary HOME before the start (path relative to HOME → text).
  homeFiles?: Record<string, string>;
  env?: Record<string, string>;
  // More command-line arguments of the application (after --automation).
  args?: string[];
  // Leave the first-start question about Claude Code's settings open; by default it is answered
  // "allow", as the scenarios written before it expect the hook in place.
  askClaudeChanges?: boolean;
  // What the scenario's own peers did (a stub's requests, a CLI's log under HOME), added to a
  // failure's report while the application's folders are still there.
  peerReport?: (app: App) => string;
}

// The environment the application runs in: its own HOME, data, cache and log folders under dir,
// the desktop given (an X display's name, or a desktop's variables), software GL on one thread, and
// no session bus.
export function appEnv(dir: string, display: string | Desktop, opts: AppOptions = {}): NodeJS.ProcessEnv {
  return {
    PATH: `${opts.toolsOnPath ? join(TOOLS_DIR, 'bin') + ':' : ''}${process.env.PATH}`,
    HOME: join(dir, 'home'),
    USER: process.env.USER ?? 'root',
    LANG: 'C.UTF-8',
    SHELL: '/bin/bash',
    ...(typeof display === 'string' ? { DISPLAY: display } : display.env),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    TARNLEX_LOG_DIR: join(dir, 'logs'),
    TARNLEX_NO_WATCHDOG: '1',
    TARNLEX_ALLOW_AUTOMATION: '1',
    NO_AT_BRIDGE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    // Mesa's software GL otherwise draws with a thread per core in every web process: with
    // the window tests side by side that is dozens of threads fighting over the cores.
    LP_NUM_THREADS: '1',
    // A bus address naming no socket: with none at all, GLib launches a session bus on the X
    // display, one that outlives the test.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-session-bus')}`,
    ...opts.env,
  };
}

// A failed part of a report says why in one line: the machine's load closes the report once.
const firstLine = (text: string) => text.split('\n')[0]!;

// The applications not stopped yet: a scenario ended by the runner's own limit leaves its
// application to the file's end, which stops it.
const running = new Set<App>();

export class App {
  private driver: ChildProcess | null = null;
  // The driver of a run reached after the application's restart (reattach).
  private target: ChildProcess | null = null;
  private host: ChildProcess | null = null;
  // The executable a watchdog start ran, which hands over and exits.
  private launcher: ChildProcess | null = null;
  private clipboardOwner: ChildProcess | null = null;
  private selectionOwner: ChildProcess | null = null;
  private base = '';
  private session = '';
  // The requests to the driver over kept connections (see driverRequest).
  private agent = new Agent({ keepAlive: true });
  readonly dir = mkdtempSync(join(tmpdir(), 'tarnlex-window-'));
  log = '';

  constructor(private desktop: Desktop) {
    running.add(this);
  }

  async start(opts: AppOptions = {}): Promise<void> {
    const home = join(this.dir, 'home');
    mkdirSync(home, { recursive: true });
    for (const [rel, text] of Object.entries(opts.homeFiles ?? {})) {
      mkdirSync(dirname(join(home, rel)), { recursive: true });
      writeFileSync(join(home, rel), text);
    }
    // The application's own "disable GPU" switch: a flag beside its log folder.
    if (opts.noGpu) writeFileSync(join(this.dir, 'disable_gpu.flag'), '');
    const env = appEnv(this.dir, this.desktop, opts);
    mkdirSync(env.XDG_RUNTIME_DIR!, { recursive: true, mode: 0o700 });
    if (opts.ptyHost) {
      const endpoint = join(this.dir, 'run', 'pty.sock');
      this.host = spawnOwned(join(BIN_DIR, 'tarnlex-pty-host'), ['--endpoint', endpoint], { env, stdio: 'ignore' });
      await waitFor('the PTY host socket', async () => existsSync(endpoint));
      env.TARNLEX_PTY_HOST_ENDPOINT = endpoint;
    }
    if (opts.watchdog) {
      await this.startWatched(env, opts.args ?? []);
      if (!opts.askClaudeChanges) await this.allowClaudeChanges();
      return;
    }
    // On a machine busy with the rest of the suite the driver now and then never hears from the
    // browser it started, or asks it for a second automation session while the first is still
    // being set up; WebKit then keeps the first and the driver's requests go unanswered. Such a
    // start is ended and made once more.
    for (let attempt = 1; ; attempt++) {
      const logFrom = this.log.length;
      try {
        await this.startSession(env, opts.args ?? []);
        if (this.log.includes(DOUBLE_AUTOMATION_SESSION, logFrom)) throw new Error('the driver asked for two automation sessions');
        await this.waitReady();
        break;
      } catch (e) {
        if (attempt === 2) throw e;
        this.log += `\n[harness] the session did not start (${String(e)}); starting again\n`;
        await this.endDriver();
      }
    }
    if (!opts.askClaudeChanges) await this.allowClaudeChanges();
  }

  // The first-start question answered as a person would, by its first button.
  private async allowClaudeChanges(): Promise<void> {
    const clicked = await this.script<boolean>(
      "const ok = document.querySelector('dialog .first-start')?.closest('dialog')?.querySelector('.dialog-actions button.primary'); if (ok) ok.click(); return !!ok",
    );
    if (clicked) await waitFor('the question to close', async () => !(await this.script<boolean>("return !!document.querySelector('.first-start')")));
  }

  // A WebKitWebDriver on a free port, kept in the given field (so a start that fails still ends
  // it), its output in the log; the requests go to it once it listens.
  // A driver that could not have the port (another took it first) is started again on another.
  private async spawnDriver(field: 'driver' | 'target', args: string[], env?: NodeJS.ProcessEnv): Promise<void> {
    const what = field === 'driver' ? 'WebKitWebDriver' : 'the second WebKitWebDriver';
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      const driver = spawnOwned('WebKitWebDriver', [`--port=${port}`, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      this[field] = driver;
      driver.stdout!.on('data', (d: Buffer) => (this.log += d.toString()));
      driver.stderr!.on('data', (d: Buffer) => (this.log += d.toString()));
      this.base = `http://127.0.0.1:${port}`;
      const ended = () => driver.exitCode !== null || driver.signalCode !== null;
      const listening = await waitFor(`${what} to listen on port ${port}`, async () => (ended() ? 'ended' : listensOn(driver.pid!, port) ? 'ours' : null));
      if (listening === 'ours') {
        await waitFor(`${what} to answer`, async () => !!(await this.call('GET', '/status')));
        return;
      }
      if (attempt === 3) throw new Error(`${what} could not listen on a free port three times:\n${this.log.slice(-2000)}`);
    }
  }

  private async startSession(env: NodeJS.ProcessEnv, args: string[]): Promise<void> {
    await this.spawnDriver('driver', [], env);
    const created = (await this.call(
      'POST',
      '/session',
      { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: join(BIN_DIR, 'tarnlex'), args: ['--automation', ...args] } } } },
      SESSION_START_MS,
    )) as { sessionId: string };
    this.session = created.sessionId;
  }

  // The watchdog start: the executable is run as `make run` runs it, with the inspector address
  // a driver reaches; it starts the watchdog and exits, the watchdog starts the PTY host and the
  // application, which inherits the address, and a driver attaches there. None of them descends
  // from the driver, so they are found by the log folder of this run in their environment.
  private async startWatched(env: NodeJS.ProcessEnv, args: string[]): Promise<void> {
    const port = await freePort();
    const address = `127.0.0.1:${port}`;
    const watched: NodeJS.ProcessEnv = { ...env, WEBKIT_INSPECTOR_SERVER: address };
    delete watched.TARNLEX_NO_WATCHDOG;
    const launcher = spawnOwned(join(BIN_DIR, 'tarnlex'), ['--automation', ...args], { env: watched, stdio: ['ignore', 'pipe', 'pipe'] });
    this.launcher = launcher;
    launcher.stdout!.on('data', (d: Buffer) => (this.log += d.toString()));
    launcher.stderr!.on('data', (d: Buffer) => (this.log += d.toString()));
    await waitFor('the watchdog to start the application', async () => this.watchedPids().some((pid) => pid !== launcher.pid && readlinkOr(`/proc/${pid}/exe`) === join(BIN_DIR, 'tarnlex')), 60000);
    await this.spawnDriver('driver', [`--target=${address}`]);
    const created = await waitFor('a session with the watched application', async () =>
      (this.call('POST', '/session', { capabilities: {} }) as Promise<{ sessionId: string }>).catch(() => null),
    120000);
    this.session = created.sessionId;
    await this.waitReady();
  }

  // The processes of this run found by its log folder: the watchdog, the PTY host, the
  // application and what they started.
  watchedPids(): number[] {
    const mark = `TARNLEX_LOG_DIR=${join(this.dir, 'logs')}`;
    const found: number[] = [];
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
      try {
        if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(mark)) found.push(Number(name));
      } catch {
        // gone, or not ours
      }
    }
    return found;
  }

  // The application's own process (not its web processes).
  applicationPid(): number | null {
    const started = this.driver?.pid ? [...descendantsOf(this.driver.pid), ...(this.launcher ? this.watchedPids() : [])] : [];
    return started.find((pid) => readlinkOr(`/proc/${pid}/exe`) === join(BIN_DIR, 'tarnlex')) ?? null;
  }

  // After the application ran itself again in its own process (its restart), the first driver's
  // session is gone with the old run. A second driver reaches the new run at the inspector address
  // the first gave it, and the scenario goes on there; the first driver stays the parent whose
  // descendants stop() ends.
  async reattach(): Promise<void> {
    const pid = this.applicationPid();
    if (pid === null) throw new Error('the application is not running');
    const address = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER='))?.slice('WEBKIT_INSPECTOR_SERVER='.length);
    if (!address) throw new Error('the application has no inspector address');
    await this.spawnDriver('target', [`--target=${address}`]);
    // The new run listens once it has started: a session asked for before is refused, and asked again.
    const created = await waitFor('a session with the new run', async () =>
      (this.call('POST', '/session', { capabilities: {} }) as Promise<{ sessionId: string }>).catch(() => null),
    120000);
    this.session = created.sessionId;
  }

  // The driver and whatever it started, ended by their ids.
  private async endDriver(): Promise<void> {
    const started = this.driver?.pid ? descendantsOf(this.driver.pid) : [];
    await stopChild(this.driver);
    for (const pid of started) if (alive(pid)) process.kill(pid, 'SIGKILL');
    await waitFor('the application processes to end', async () => started.every((pid) => !alive(pid)), 30000);
    this.driver = null;
  }

  // The page has loaded its tools, snippets and restored terminals. A start on a machine busy
  // with the rest of the suite can take a while: the bound only ends a start that hangs.
  async waitReady(): Promise<void> {
    await waitFor('the workbench to be ready', () => this.script<boolean>("return document.body.dataset.ready === 'true'"), 120000);
  }

  // The application asks before closing its window, so it is told to exit; whatever the driver
  // started and is still alive then is ended by its id.
  async stop(): Promise<void> {
    const started = [...(this.driver?.pid ? descendantsOf(this.driver.pid) : []), ...(this.launcher ? this.watchedPids() : [])];
    if (this.session) {
      await this.script("window.tarnlex.invoke('plugin:process|exit', {code: 0}); return true").catch(() => undefined);
      await waitFor('the application to exit', async () => started.every((pid) => !alive(pid)), 5000).catch(() => undefined);
      await this.call('DELETE', `/session/${this.session}`).catch(() => undefined);
    }
    await stopChild(this.target);
    await stopChild(this.driver);
    for (const pid of started) if (alive(pid)) process.kill(pid, 'SIGKILL');
    await waitFor('the application processes to end', async () => started.every((pid) => !alive(pid)), 30000);
    await stopChild(this.host);
    await stopChild(this.launcher);
    this.agent.destroy();
    running.delete(this);
    this.dropClipboard();
    rmSync(this.dir, { recursive: true, force: true, maxRetries: 5 });
  }

  // The application's processes now: what the driver started (the application and its web
  // processes) and the PTY host.
  processIds(): number[] {
    const started = this.driver?.pid ? descendantsOf(this.driver.pid) : [];
    return this.host?.pid ? [...started, this.host.pid] : started;
  }

  // Every request has a time limit, its answer's body included: a driver that stops answering
  // fails the scenario in seconds instead of holding the whole suite until the test runner's own
  // limit.
  async call(method: string, path: string, body?: Json, timeoutMs = REQUEST_MS): Promise<unknown> {
    let answer: DriverAnswer;
    try {
      answer = await driverRequest(this.agent, `${this.base}${path}`, method, body, Date.now() + timeoutMs);
    } catch (e) {
      const err = e as Error;
      throw new Error(`WebDriver ${method} ${path}: ${err.name === 'TimeoutError' ? `no answer in ${timeoutMs / 1000} s\n${machineLoad()}` : err.message}`);
    }
    if (answer.status < 200 || answer.status > 299) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(answer.json.value)}`);
    return answer.json.value;
  }

  private s(path: string): string {
    return `/session/${this.session}${path}`;
  }

  script<T>(body: string, ...args: unknown[]): Promise<T> {
    return this.call('POST', this.s('/execute/sync'), { script: body, args }) as Promise<T>;
  }

  // The element with this role and accessible name (the name matched whole, or by a regular
  // expression's source given as { re }), optionally inside the element found the same way.
  async byRole(role: string, name: string | { re: string }, within?: { role: string; name: string | { re: string } }): Promise<string> {
    return waitFor(`${role} "${typeof name === 'string' ? name : name.re}"`, async () => {
      const el = (await this.script<Json | null>(`${ROLE_QUERY}; return find(arguments[0], arguments[1], arguments[2]);`, role, name, within ?? null)) as Json | null;
      return el ? (Object.values(el)[0] as string) : null;
    });
  }

  // Whether such an element is in the page now.
  hasRole(role: string, name: string | { re: string }, within?: { role: string; name: string | { re: string } }): Promise<boolean> {
    return this.script<boolean>(`${ROLE_QUERY}; return !!find(arguments[0], arguments[1], arguments[2]);`, role, name, within ?? null);
  }

  async clickRole(role: string, name: string | { re: string }, within?: { role: string; name: string | { re: string } }): Promise<void> {
    await this.onFresh(() => this.byRole(role, name, within), (id) => this.clickElement(id));
  }

  // A view may draw the element anew between finding it and acting on it (a list refreshed by
  // an event): the driver then calls the old node stale, and the element is found again.
  private async onFresh(find: () => Promise<string>, act: (id: string) => Promise<void>): Promise<void> {
    for (let attempt = 1; ; attempt++) {
      const id = await find();
      try {
        await act(id);
        return;
      } catch (e) {
        if (attempt >= 5 || !(e as Error).message.includes('"stale element reference"')) throw e;
      }
    }
  }

  // The element is brought to the middle of its scrolling area first: at a view's bottom edge
  // the status bar covers it, and the driver refuses a click on a covered element. Content above
  // it that is measured only once shown (a code editor's lines) moves it after the scroll, so it
  // is scrolled again (a bounded number of times) until it stays where it is. The driver finds
  // the element's place and then presses the mouse there: data that arrives in between and draws
  // content above it (a status read, a table loaded) moves it away, and the press lands on what
  // is there now. The click guard keeps such a press from the page, and the element is clicked
  // again where it went, as a person would. A control that is disabled for now (a test button
  // while its section saves) takes no click: a person waits until it is usable, and so does this.
  private async clickElement(id: string): Promise<void> {
    const ref = { [ELEMENT_KEY]: id };
    for (let missed = 0; ; missed++) {
      let last: number | null = null;
      for (let scroll = 0; scroll < 20; scroll++) {
        const top = await this.script<number | null>(
          `if (arguments[0].matches(':disabled')) return null; ${ARM_CLICK_GUARD}; arguments[0].scrollIntoView({ block: 'center', inline: 'nearest' }); return arguments[0].getBoundingClientRect().top`,
          ref,
        );
        if (top === null) {
          await waitFor('the element to be enabled before a click', () => this.script<boolean>("return !arguments[0].matches(':disabled')", ref));
          last = null;
          continue;
        }
        if (top === last) break;
        last = top;
      }
      const reached = await this.guardedClick(id);
      if (reached === null) return;
      if (missed + 1 >= MISSED_CLICKS) throw new Error(`${MISSED_CLICKS} clicks meant for an element reached ${reached}: the page keeps moving it away or disabling it`);
      this.log += `\n[harness] a click meant for an element reached ${reached}; clicking again\n`;
    }
  }

  // One click on the element with the click guard armed: null when the element had it, else what
  // the press reached instead. Messages stack over the top of the views until they go; one over
  // the element is closed with its own dismiss button first, as a person would, and the click made
  // again. A modal dialog leaves the rest of the page inert until it closes (a saved form may close
  // a moment after the list behind it shows what was saved): a person waits for it to go first.
  private async guardedClick(id: string): Promise<string | null> {
    const ref = { [ELEMENT_KEY]: id };
    for (let closed = 0; ; closed++) {
      try {
        await this.call('POST', this.s(`/element/${id}/click`), {});
      } catch (e) {
        // A refused click pressed nothing; the guard is put down for the clicks below and armed again.
        await this.script(TAKE_CLICK_GUARD).catch(() => undefined);
        const message = (e as Error).message;
        if (closed < 8 && message.includes('"element not interactable"')) {
          const behind = "const m = document.querySelector('dialog:modal'); return m && !m.contains(arguments[0]) ? (m.getAttribute('aria-label') || m.textContent.slice(0, 60)) : null";
          const dialog = await this.script<string | null>(behind, ref);
          if (!dialog) throw e;
          await waitFor(`the dialog "${dialog}" to close before a click behind it`, async () => !(await this.script<string | null>(behind, ref)));
          await this.script(ARM_CLICK_GUARD, ref);
          continue;
        }
        if (closed >= 8 || !message.includes('"element click intercepted"')) throw e;
        const dismiss = await this.script<Json | null>(
          `const r = arguments[0].getBoundingClientRect();
           const over = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           const toast = over && over.closest('.toast');
           return toast ? toast.querySelector('button.dismiss') : null;`,
          ref,
        );
        if (!dismiss) throw e;
        await this.call('POST', this.s(`/element/${Object.values(dismiss)[0] as string}/click`), {});
        await this.script(ARM_CLICK_GUARD, ref);
        continue;
      }
      // A click that ended the page (a reload, the application's exit) took the guard with it.
      return this.script<string | null>(TAKE_CLICK_GUARD).catch(() => null);
    }
  }

  // Mouse buttons on the middle of the element, as the mouse gives them.
  private async pointerOn(id: string, buttons: Json[]): Promise<void> {
    const ref = { [ELEMENT_KEY]: id };
    await this.script("arguments[0].scrollIntoView({ block: 'center', inline: 'nearest' })", ref);
    await this.call('POST', this.s('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: ref, x: 0, y: 0 }, ...buttons] }],
    });
  }

  // The left button held down on the element (hold to talk) until release().
  async pressRole(role: string, name: string | { re: string }, within?: { role: string; name: string | { re: string } }): Promise<void> {
    await this.onFresh(() => this.byRole(role, name, within), (id) => this.pointerOn(id, [{ type: 'pointerDown', button: 0 }]));
  }

  async release(): Promise<void> {
    await this.call('POST', this.s('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerUp', button: 0 }] }],
    });
  }

  // A right click (the page sees contextmenu).
  async contextClickRole(role: string, name: string | { re: string }, within?: { role: string; name: string | { re: string } }): Promise<void> {
    await this.onFresh(() => this.byRole(role, name, within), (id) => this.pointerOn(id, [{ type: 'pointerDown', button: 2 }, { type: 'pointerUp', button: 2 }]));
    await this.call('DELETE', this.s('/actions'));
  }

  async typeRole(role: string, name: string | { re: string }, text: string, within?: { role: string; name: string | { re: string } }, opts: TypeOptions = {}): Promise<void> {
    await this.onFresh(() => this.byRole(role, name, within), (id) => this.sendKeys(id, text, opts));
  }

  // The text a field holds: an input's value, or a code editor's lines.
  async fieldText(role: string, name: string | { re: string }, within?: { role: string; name: string | { re: string } }): Promise<string> {
    return this.script<string>(
      `${ROLE_QUERY}; const e = find(arguments[0], arguments[1], arguments[2]);
       if (!e) throw new Error('no such field');
       return e.isContentEditable ? Array.from(e.querySelectorAll('.cm-line')).map((l) => l.textContent).join('\\n') : e.value;`,
      role,
      name,
      within ?? null,
    );
  }

  async clearRole(role: string, name: string | { re: string }, within?: { role: string; name: string | { re: string } }): Promise<void> {
    await this.onFresh(() => this.byRole(role, name, within), async (id) => {
      await this.call('POST', this.s(`/element/${id}/clear`), {});
    });
  }

  // How long one script may run (WebDriver's default is 30 s).
  async setScriptTimeout(ms: number): Promise<void> {
    await this.call('POST', this.s('/timeouts'), { script: ms });
  }

  // The texts of the visible messages (toasts).
  messages(): Promise<string[]> {
    return this.script<string[]>("return Array.from(document.querySelectorAll('.toast .text')).map(m => m.textContent)");
  }

  async waitMessage(what: string, test: (text: string) => boolean, timeoutMs = WAIT_MS): Promise<string> {
    return waitFor(what, async () => (await this.messages()).find(test) ?? null, timeoutMs);
  }

  // The first element the selector matches, once the page has drawn it (a view or a terminal
  // that loads on first opening comes a little after the click that opens it).
  async find(css: string): Promise<string> {
    return waitFor(`an element "${css}"`, async () => {
      const el = await this.script<Json | null>('return document.querySelector(arguments[0]);', css);
      return el ? (Object.values(el)[0] as string) : null;
    });
  }

  async click(css: string): Promise<void> {
    await this.onFresh(() => this.find(css), (id) => this.clickElement(id));
  }

  // The mouse moved to a point of the viewport, and a click of its left button where it is.
  async pointerMove(x: number, y: number): Promise<void> {
    await this.call('POST', this.s('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x, y }] }],
    });
  }

  async pointerClick(): Promise<void> {
    await this.call('POST', this.s('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }],
    });
  }

  // Two quick clicks of the left button at a point of the viewport, in one go as a person
  // double-clicks: two requests could come too far apart on a loaded machine to count as one.
  async doubleClickAt(x: number, y: number): Promise<void> {
    const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    await this.call('POST', this.s('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x, y }, ...click, ...click] }],
    });
    await this.call('DELETE', this.s('/actions'));
  }

  async type(css: string, text: string, opts: TypeOptions = {}): Promise<void> {
    await this.onFresh(() => this.find(css), (id) => this.sendKeys(id, text, opts));
  }

  // Keystrokes into an element, as a person types them (see keys()). The element gets the focus
  // as the driver's own element typing gives it: a field not focused yet gets the caret after its
  // text, an editable block (a code editor) keeps its cursor where it is.
  private async sendKeys(id: string, text: string, opts: TypeOptions = {}): Promise<void> {
    const ref = { [ELEMENT_KEY]: id };
    if (opts.fast) return this.putText(ref, text);
    await this.script(
      `const e = arguments[0];
       if (document.activeElement === e) return true;
       e.focus();
       if (!e.isContentEditable && typeof e.setSelectionRange === 'function') try { e.setSelectionRange(e.value.length, e.value.length); } catch {}
       return true;`,
      ref,
    );
    await this.keys(text, opts);
  }

  // The fast way, where typing is not what a scenario is about: a field gets the driver's element
  // typing; an editable block gets plain runs as the editing machinery inserts typed text (one
  // input event), and only WebDriver's special keys (Enter, Backspace...) pressed in their place.
  private async putText(ref: Json, text: string): Promise<void> {
    const editable = await this.script<boolean>('const e = arguments[0]; if (!e.isContentEditable) return false; e.focus(); return true;', ref);
    if (!editable) {
      await this.call('POST', this.s(`/element/${Object.values(ref)[0]}/value`), { text }, REQUEST_MS + KEY_MS * text.length);
      return;
    }
    for (const run of text.match(/[\uE000-\uF8FF]+|[^\uE000-\uF8FF]+/g) ?? []) {
      if (!/[\uE000-\uF8FF]/.test(run)) {
        const inserted = await this.script<boolean>("return document.execCommand('insertText', false, arguments[0]);", run);
        if (!inserted) throw new Error(`the editable block refused the text ${JSON.stringify(run)}`);
        continue;
      }
      await this.keys(run, { perKeyMs: 0 });
    }
  }

  // Keys pressed on whatever has the focus: one WebDriver key action per character, at a person's
  // pace (30 to 80 ms from one to the next, or opts.perKeyMs). WebDriver's special keys (Enter U+E007,
  // Backspace U+E003...) are pressed as such, a line break as Enter, and its modifiers (Control
  // U+E009, Shift U+E008...) are held from where they stand until U+E000 or the end of the text.
  async keys(text: string, opts: TypeOptions = {}): Promise<void> {
    try {
      for (const { sources, pausedMs, pressed } of keyActions(text, opts.perKeyMs))
        await this.call('POST', this.s('/actions'), { actions: sources }, REQUEST_MS + pausedMs + KEY_MS * pressed);
    } finally {
      await this.call('DELETE', this.s('/actions'));
    }
  }

  // Keystrokes into the active terminal, as a person types them.
  // The middle button clicked on the shown terminal's screen, as the mouse gives it.
  async middleClickTerminal(): Promise<void> {
    const screen = await this.script<Json>("return document.querySelector('.terminal-host:not([hidden]) .xterm-screen')");
    await this.pointerOn(Object.values(screen as Record<string, string>)[0]!, [{ type: 'pointerDown', button: 1 }, { type: 'pointerUp', button: 1 }]);
    await this.call('DELETE', this.s('/actions'));
  }

  // Three quick clicks of the left button on the shown terminal's row whose text matches: the
  // terminal selects that line.
  async tripleClickTerminalLine(line: RegExp): Promise<void> {
    // The rows are drawn under the screen, which takes the mouse: the clicks go to the screen at
    // the row's height, near its left edge.
    const at = await this.script<{ screen: Json; x: number; y: number } | null>(
      `const screen = document.querySelector('.terminal-host:not([hidden]) .xterm-screen');
       const row = Array.from(screen.querySelectorAll('.xterm-rows > *')).find((r) => new RegExp(arguments[0]).test(r.textContent));
       if (!row) return null;
       const s = screen.getBoundingClientRect(), r = row.getBoundingClientRect();
       return { screen, x: Math.round(-s.width / 2 + 12), y: Math.round(r.top + r.height / 2 - (s.top + s.height / 2)) };`,
      line.source,
    );
    if (!at) throw new Error(`no terminal row matches ${line}`);
    const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    await this.call('POST', this.s('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: at.screen, x: at.x, y: at.y }, ...click, ...click, ...click] }],
    });
    await this.call('DELETE', this.s('/actions'));
  }

  // Text put on X's PRIMARY selection, as selecting it in another program does; the owner is
  // ended with the clipboard's (by its id).
  async setSelection(text: string): Promise<void> {
    const env = { ...process.env, ...this.desktop.env };
    const owner = spawn('xclip', ['-quiet', '-selection', 'primary', '-i'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    this.selectionOwner = owner;
    owner.stdin!.end(text);
    await waitFor('the selection to be taken', async () =>
      (await execFileAsync('xclip', ['-o', '-selection', 'primary'], { env, timeout: 5000 }).then((r) => r.stdout, () => null)) === text, 30000);
  }

  // What X's PRIMARY selection holds now ('' when nothing).
  async selection(): Promise<string> {
    const env = { ...process.env, ...this.desktop.env };
    return execFileAsync('xclip', ['-o', '-selection', 'primary'], { env, timeout: 5000 }).then((r) => r.stdout, () => '');
  }

  async typeInTerminal(text: string, opts: TypeOptions = {}): Promise<void> {
    await this.type('.terminal-host:not([hidden]) .xterm-helper-textarea', text, opts);
  }

  // Files picked for a file input (by its name) as the desktop's chooser hands them over: the
  // driver answers the chooser the input opens with these paths.
  async chooseFiles(name: string, paths: string[]): Promise<void> {
    await this.onFresh(() => this.byRole('textbox', name), async (id) => {
      await this.call('POST', this.s(`/element/${id}/value`), { text: paths.join('\n') });
    });
  }

  // The desktop's save chooser titled `title` answered as a person does: the whole path put into
  // its name field, a look that the field holds it, and Enter. Resolves once the chooser has closed.
  async saveInDesktopChooser(title: string, path: string): Promise<void> {
    await this.answerDesktopChooser(title, path, 'alt+n');
  }

  // The desktop's folder chooser titled `title` answered the same way through its location field.
  // Enter on a typed folder may first move the chooser into it; it is pressed again until the
  // chooser has closed. The page is not asked anything meanwhile: a script sent to it while the
  // modal chooser is open may wait until the chooser closes.
  async chooseFolderInDesktopChooser(title: string, path: string): Promise<void> {
    // Its location field's completion ends a folder's name with a slash.
    await this.answerDesktopChooser(title, path, 'ctrl+l', [path, `${path}/`]);
  }

  // `field` is the key that puts the focus in the chooser's field for a path; `holding` what that
  // field may show once the path is in it.
  private async answerDesktopChooser(title: string, path: string, field: string, holding = [path]): Promise<void> {
    const x = (...args: string[]) => execFileSync('xdotool', args, { env: { ...process.env, ...this.desktop.env }, encoding: 'utf8' });
    // xdotool answers 1 while no window has the name.
    const chooser = () => {
      try {
        // Only a mapped window takes the focus: one found while GTK is still mapping it refuses it.
        return x('search', '--onlyvisible', '--name', `^${title}$`).trim().split('\n')[0] || null;
      } catch {
        return null;
      }
    };
    const focus = (win: string) => {
      try {
        x('windowfocus', '--sync', win);
        return true;
      } catch {
        return false;
      }
    };
    // The field is read back before Enter: selecting all of it makes its text the primary selection.
    let held = '';
    const fieldHolds = async (win: string) => {
      x('key', '--window', win, 'ctrl+a');
      held = await this.selection();
      return holding.includes(held);
    };
    // The path goes in as one paste: typed a key at a time, a loaded machine's chooser has time to
    // pop its completion list up for a part of it (every folder of that name), and that list takes the
    // keys that follow.
    await this.setClipboard({ text: path });
    const typePath = (win: string) => {
      x('key', '--window', win, field);
      x('key', '--window', win, 'ctrl+a');
      x('key', '--window', win, 'ctrl+v');
    };
    const win = await waitFor(`the chooser "${title}" focused`, async () => {
      const found = chooser();
      return found && focus(found) ? found : null;
    });
    const saying = (e: Error) => {
      throw new Error(`${e.message}; its field held "${held}"`);
    };
    await waitFor(`the chooser "${title}" holding ${path}`, async () => {
      if (!focus(win)) return false;
      if (await fieldHolds(win)) return true;
      typePath(win);
      return false;
    }).catch(saying);
    x('key', '--window', win, 'Return');
    let pressed = Date.now();
    await waitFor(`the chooser "${title}" closed`, async () => {
      if (!chooser()) return true;
      // A press the chooser may still be carrying out on a loaded machine is given a moment before
      // the field is looked at again and Enter pressed once more.
      if (Date.now() - pressed < 2000) return false;
      try {
        if (focus(win)) {
          if (await fieldHolds(win)) x('key', '--window', win, 'Return');
          else typePath(win);
        }
        pressed = Date.now();
      } catch {
        // It closed in between.
      }
      return false;
    }).catch(saying);
  }

  // Puts text (or a file's bytes of a given type, a picture) on the desktop clipboard of the
  // application's display, as another program's copy does: xclip (wl-copy on Wayland) owns the
  // clipboard until the next copy. Resolves once the display hands the clipboard out.
  async setClipboard(what: { text: string } | { file: string; type: string }): Promise<void> {
    this.dropClipboard();
    const env = { ...process.env, ...this.desktop.env };
    const wayland = this.desktop.kind === 'wayland';
    const [copy, args] = wayland
      ? ['wl-copy', ['--foreground', ...('file' in what ? ['--type', what.type] : [])]]
      : ['xclip', ['-quiet', '-selection', 'clipboard', ...('file' in what ? ['-t', what.type, '-i', what.file] : ['-i'])]];
    const owner = spawn(copy, args, { env, stdio: [wayland && 'file' in what ? openSync(what.file, 'r') : 'pipe', 'ignore', 'ignore'] });
    this.clipboardOwner = owner;
    owner.stdin?.end('text' in what ? what.text : undefined);
    await waitFor('the clipboard to be taken', async () => {
      if (owner.exitCode !== null) throw new Error(`${copy} ended with status ${owner.exitCode}`);
      const read = (extra: string[]) =>
        (wayland
          ? execFileAsync('wl-paste', extra.length ? ['--list-types'] : ['--no-newline'], { env, timeout: 5000, maxBuffer: 64 << 20 })
          : execFileAsync('xclip', ['-o', '-selection', 'clipboard', ...extra], { env, timeout: 5000, maxBuffer: 64 << 20 })
        ).then((r) => r.stdout, () => null);
      return 'text' in what ? (await read([])) === what.text : !!(await read(['-t', 'TARGETS']))?.split('\n').includes(what.type);
    }, 30000);
    // A Wayland compositor hands the new selection to the focused window a moment after the copy.
    if (wayland && 'text' in what && this.session)
      await waitFor('the clipboard to reach the application', async () => (await this.script<string>("return window.tarnlex.invoke('read_clipboard_text')")) === what.text, 30000);
  }

  // The clipboard's owner from setClipboard() ended (by its id).
  private dropClipboard(): void {
    for (const owner of [this.clipboardOwner, this.selectionOwner])
      if (owner && owner.exitCode === null && owner.signalCode === null) owner.kill('SIGKILL');
    this.clipboardOwner = null;
    this.selectionOwner = null;
  }

  // Text pasted as a person pastes it: put on the desktop clipboard, then the paste keys pressed
  // on whatever has the focus (Ctrl+V in a field, Ctrl+Shift+V in a terminal).
  async paste(text: string, keys: 'ctrl+v' | 'ctrl+shift+v' = 'ctrl+v'): Promise<void> {
    await this.setClipboard({ text });
    await this.keys(keys === 'ctrl+v' ? '\uE009v\uE000' : '\uE009\uE008v\uE000');
  }

  // How long the page takes to answer a script; one that does not answer within limitMs fails.
  async responseTime(limitMs: number): Promise<number> {
    const start = performance.now();
    await this.call('POST', this.s('/execute/sync'), { script: 'return true', args: [] }, limitMs);
    return performance.now() - start;
  }

  // What every scenario must leave: a page that answers within a few seconds, and no script
  // error the page saw since it (last) loaded.
  // A scenario that quits the application checks the page first and says so: nothing answers after.
  private quit = false;
  async checkAndQuit(quit: () => Promise<void>): Promise<void> {
    await this.checkAfterScenario();
    this.quit = true;
    await quit();
  }

  async checkAfterScenario(): Promise<void> {
    if (this.quit) return;
    await this.responseTime(RESPONSIVE_MS).catch((e: Error) => {
      throw new Error(`the page does not answer a script within ${RESPONSIVE_MS / 1000} s after the scenario (${e.message})`);
    });
    const errors = await this.script<string[] | null>('return window.tarnlexPageErrors ?? null');
    if (errors === null) throw new Error('the page keeps no record of its script errors');
    if (errors.length) throw new Error(`script errors in the page:\n${errors.join('\n')}`);
  }

  screenText(timeoutMs = REQUEST_MS): Promise<string> {
    return this.call('POST', this.s('/execute/sync'), {
      script: `const rows = document.querySelector('.terminal-host:not([hidden]) .xterm-rows');
       return rows ? Array.from(rows.children).map(r => r.textContent).join('\\n') : '';`,
      args: [],
    }, timeoutMs) as Promise<string>;
  }

  async waitScreen(what: string, test: (text: string) => boolean, timeoutMs = WAIT_MS, timed = false): Promise<string> {
    let last = '';
    return waitFor(what, async () => {
      last = await this.screenText();
      return test(last) ? last : null;
    }, timeoutMs, timed).catch((e: Error) => {
      // What the terminal showed instead.
      throw new Error(`${e.message}; the screen:\n${last.trimEnd()}`);
    });
  }

  // WebKit's snapshot waits for the next frame, which a still page may never draw: a tiny
  // animation keeps frames coming while it is taken.
  async screenshot(path: string, timeoutMs = REQUEST_MS): Promise<void> {
    const run = (script: string) => this.call('POST', this.s('/execute/sync'), { script, args: [] }, timeoutMs);
    await run(
      "const d = document.createElement('div'); d.id = 'screenshot-tick'; d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none'; d.animate([{ opacity: 0.01 }, { opacity: 0.02 }], { duration: 200, iterations: Infinity, direction: 'alternate' }); document.body.append(d); return true",
    );
    try {
      const png = (await this.call('GET', this.s('/screenshot'), undefined, timeoutMs)) as string;
      writeFileSync(path, Buffer.from(png, 'base64'));
    } finally {
      await run("document.getElementById('screenshot-tick')?.remove(); return true");
    }
  }

  // What the window showed when a scenario failed: a screenshot (its path), the page's visible
  // text, the terminal's screen and the machine's load. Each part has a short bound of its own,
  // since a failure is often a page or driver that no longer answers.
  async failureReport(): Promise<string> {
    const lines = ['--- the window at the failure'];
    if (!this.session) return [...lines, 'no session was started', machineLoad()].join('\n');
    mkdirSync(FAILURES_DIR, { recursive: true });
    const path = join(FAILURES_DIR, `${basename(process.argv[1] ?? 'window', '.test.mjs')}-${process.pid}-${++failures}.png`);
    await this.screenshot(path, REPORT_MS).then(
      () => lines.push(`screenshot: ${path}`),
      (e: Error) => lines.push(`no screenshot: ${firstLine(e.message)}`),
    );
    await (this.call('POST', this.s('/execute/sync'), { script: 'return document.body.innerText', args: [] }, REPORT_MS) as Promise<string>).then(
      (text) => lines.push(`the page's text:\n${text.length > REPORT_TEXT ? `${text.slice(0, REPORT_TEXT)}\n[...]` : text}`),
      (e: Error) => lines.push(`no page text: ${firstLine(e.message)}`),
    );
    await this.screenText(REPORT_MS).then(
      (text) => text.trim() && lines.push(`the terminal's screen:\n${text.trimEnd()}`),
      (e: Error) => lines.push(`no terminal screen: ${firstLine(e.message)}`),
    );
    lines.push(machineLoad());
    return lines.join('\n');
  }

  get home(): string {
    return join(this.dir, 'home');
  }

  // The desktop pet's window open, as a person opens it where it has no room beside the main
  // window (a window as large as the screen, or a Wayland desktop): it rests in the status bar
  // until its button there is pressed. Answers the window's handle.
  async showPet(): Promise<string> {
    const main = await this.windowHandle();
    const resting = { role: 'button', name: 'Show the desktop pet' } as const;
    const state = await waitFor('the pet window or the resting pet', async () =>
      (await this.windowHandles()).length === 2 ? 'open' : (await this.hasRole(resting.role, resting.name)) ? 'resting' : null,
    );
    if (state === 'resting') await this.clickRole(resting.role, resting.name);
    await waitFor('the pet window', async () => (await this.windowHandles()).length === 2);
    return (await this.windowHandles()).find((h) => h !== main)!;
  }

  async setWindowSize(width: number, height: number): Promise<void> {
    await this.call('POST', this.s('/window/rect'), { width, height });
  }

  async reload(): Promise<void> {
    await this.call('POST', this.s('/refresh'), {});
  }

  // The application's windows as the driver knows them, and the one commands go to.
  async windowHandles(): Promise<string[]> {
    return (await this.call('GET', this.s('/window/handles'))) as string[];
  }
  async windowHandle(): Promise<string> {
    return (await this.call('GET', this.s('/window'))) as string;
  }
  async switchToWindow(handle: string): Promise<void> {
    await this.call('POST', this.s('/window'), { handle });
  }
}

// One X server for a test file, started before its tests and stopped after them.
export function sharedXvfb(skip: string | null): () => Xvfb {
  return sharedDesktop(skip, () => Xvfb.start());
}

// One desktop of any kind for a test file, the same way.
export function sharedDesktop<D extends Desktop>(skip: string | null, start: () => Promise<D>): () => D {
  let desktop: D | undefined;
  before(async () => {
    if (!skip) desktop = await start();
  });
  after(async () => {
    for (const app of running) await app.stop().catch((e: Error) => console.error(`stopping a left application: ${e.message}`));
    await desktop?.stop();
  });
  return () => desktop!;
}

// Runs body against a started application; files are made under its HOME first (known only once
// the App exists). Xvfb has no GPU: with the application's "disable GPU" switch WebKit does not
// emulate one on the CPU, which was a quarter of each start, and without compositing its web
// process paints the page itself instead of compiling and running shaders in software GL (a
// sixth of a scenario's CPU). After the body the page must still answer and have seen no script
// error.
export async function withApp(
  desktop: Desktop,
  opts: AppOptions,
  body: (app: App) => Promise<void>,
  files: (home: string) => Record<string, string> = () => ({}),
): Promise<void> {
  const app = new App(desktop);
  try {
    await app.start({ ...opts, noGpu: true, env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1', ...opts.env }, homeFiles: files(app.home) });
    await body(app);
    await app.checkAfterScenario();
  } catch (e) {
    if (app.log) console.error(app.log.slice(-3000));
    let report = await app.failureReport();
    if (opts.peerReport) {
      try {
        report += `\n${opts.peerReport(app)}`;
      } catch (peers) {
        report += `\nno report of the scenario's peers: ${firstLine(String(peers))}`;
      }
    }
    if (e instanceof Error) e.message += `\n${report}`;
    else console.error(report);
    throw e;
  } finally {
    await app.stop();
  }
}
