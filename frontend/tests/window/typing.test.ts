// Typing and pasting as a person does, in the real window: 200 keys at a fast and at a steady pace
// into every editor and a spread of text fields, each key a WebDriver key action; the page must
// keep every key and answer at once afterwards.

// This file's ctest groups (read by frontend/CMakeLists.txt): a scenario runs in each group whose
// pattern its title matches, one that matches none in the rest group.
// window-test-group editors ^typing: .* the commit box
// window-test-group agents ^typing: .* into the agents
// window-test-group forms ^typing: .* fields \(a hook
// window-test-group paste ^paste:
// window-test-rest fields

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, sharedXvfb, skipReason, waitFor, withApp } from './harness';
import { ROLE_QUERY } from './roles';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);

// 200 characters a person types: letters of both cases, digits, blanks and punctuation.
const TYPED = 'Typing at a steady pace, 12 keys a second: The quick brown fox jumps over the lazy dog 0123456789. '.repeat(3).slice(0, 200);
// The milliseconds between keys: a fast typist, and the pace that froze the window.
const PACES = [20, 80];
// WebDriver's Control+A then Backspace: whatever the field held is selected and removed first.
const CLEAR = '\uE009a\uE000\uE003';

type Where = { role: string; name: string | { re: string } };
interface Field {
  what: string;
  role: 'textbox' | 'searchbox' | 'combobox';
  name: string | { re: string };
  within?: Where;
  // Shows the field.
  open(app: App): Promise<void>;
  // After the last run: the text where the view keeps it (a saved file, a commit), when it has one.
  kept?(app: App, text: string): Promise<void>;
  // Why the field is not held while typed into: held, it would move itself or what holds it.
  notHeld?: string;
}

// A page that does not answer one of three quick asks within a second is taken as frozen.
async function answersAtOnce(app: App, what: string): Promise<void> {
  const times: number[] = [];
  for (let i = 0; i < 3; i++) {
    const ms = await app.responseTime(10000).catch(() => Infinity);
    if (ms < 1000) return;
    times.push(ms);
  }
  assert.fail(`the page did not answer within 1 s after typing into ${what} (${times.map((t) => `${Math.round(t)} ms`).join(', ')})`);
}

// How large the field's box is drawn (a code editor's whole box) and whether its size is held (the
// engine's size containment); null when the field is gone.
interface Box {
  size: string;
  held: boolean;
  oneLine: boolean;
}
function fieldBox(app: App, f: Field): Promise<Box | null> {
  return app.script<Box | null>(
    `${ROLE_QUERY}; const e = find(arguments[0], arguments[1], arguments[2]);
     if (!e) return null;
     const box = e.closest('.code-editor') ?? e;
     const r = box.getBoundingClientRect();
     return { size: r.width.toFixed(2) + ' x ' + r.height.toFixed(2), held: getComputedStyle(box).contain.includes('size'), oneLine: e instanceof HTMLInputElement };`,
    f.role,
    f.name,
    f.within ?? null,
  );
}

// Every key is kept. While typed into, a field's size is held, so that a key lays out that field
// alone: a one-line field is as large as before the keys, an editor grows with its lines as before,
// and either is as large as it was while typed once the focus has left it.
async function typeEverywhere(app: App, fields: Field[]): Promise<void> {
  for (const f of fields) {
    let before: Box | null = null;
    let typed: Box | null = null;
    for (const pace of PACES) {
      await f.open(app);
      await app.byRole(f.role, f.name, f.within);
      before ??= await fieldBox(app, f);
      await app.typeRole(f.role, f.name, CLEAR + TYPED, f.within, { perKeyMs: pace });
      await answersAtOnce(app, `${f.what} at ${pace} ms a key`);
      assert.equal(await app.fieldText(f.role, f.name, f.within), TYPED, `${f.what} at ${pace} ms a key holds every key typed`);
      typed = await fieldBox(app, f);
      assert.equal(typed?.held, !f.notHeld, `${f.what} while typed: ${f.notHeld ? `not held (${f.notHeld})` : 'its size held'}`);
      if (typed?.oneLine) assert.equal(typed.size, before?.size, `${f.what} as large as before the keys`);
    }
    await app.script(`${ROLE_QUERY}; find(arguments[0], arguments[1], arguments[2])?.blur(); return true`, f.role, f.name, f.within ?? null);
    const left = await waitFor(`${f.what} let go once the focus left it`, async () => {
      const box = await fieldBox(app, f);
      return box === null || !box.held ? { box } : null;
    });
    if (left.box) assert.equal(left.box.size, typed?.size, `${f.what} as large as while typed once the focus left it`);
    await f.kept?.(app, TYPED);
  }
}

// A project with a staged change to commit, a file to edit and a CLAUDE.md to write.
function project(home: string): Record<string, string> {
  const dir = join(home, 'proj');
  mkdirSync(dir, { recursive: true });
  const git = (...a: string[]) => execFileSync('git', a, { cwd: dir, encoding: 'utf8' });
  git('init', '-q', '-b', 'main');
  git('config', 'user.name', 'Window Test');
  git('config', 'user.email', 'window@example.invalid');
  writeFileSync(join(dir, 'notes.txt'), 'first line\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'base');
  writeFileSync(join(dir, 'staged.txt'), 'to commit\n');
  git('add', 'staged.txt');
  return {};
}

async function useProject(app: App): Promise<string> {
  const dir = join(app.home, 'proj');
  await app.script("localStorage.setItem('tarnlex.projectPath', arguments[0]); return true", dir);
  await app.reload();
  await app.waitReady();
  return dir;
}

async function agentSection(app: App, tool: string, title: string): Promise<void> {
  await app.clickRole('tab', 'Agents');
  await app.clickRole('button', tool, { role: 'navigation', name: 'Agent tools' });
  await app.clickRole('tab', title, { role: 'tablist', name: `Sections of ${tool}` });
}

test('typing: 200 keys at 20 and 80 ms into the commit box and the file editor, each kept whole, the page answering at once', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    const dir = await useProject(app);
    const git = (...a: string[]) => execFileSync('git', a, { cwd: dir, encoding: 'utf8' }).trim();
    const editors: Field[] = [
      {
        what: 'the commit message box',
        role: 'textbox',
        name: 'Commit message',
        open: () => app.clickRole('tab', 'Git'),
        async kept(app, text) {
          await app.screenshot(shot('typing-git'));
          await app.clickRole('button', 'Commit (1)');
          await app.clickRole('button', 'Trust the project', { role: 'dialog', name: 'Trust this project?' });
          await waitFor('the typed message committed', async () => git('log', '-1', '--format=%B') === text.trimEnd());
        },
      },
      {
        what: 'the file editor',
        role: 'textbox',
        name: 'File contents',
        async open(app) {
          await app.clickRole('tab', 'Files');
          await app.clickRole('option', 'notes.txt', { role: 'listbox', name: 'Project files' });
        },
        async kept(app, text) {
          await app.screenshot(shot('typing-files'));
          await app.clickRole('button', 'Save');
          await waitFor('the typed file on disk', async () => readFileSync(join(dir, 'notes.txt'), 'utf8') === text);
        },
      },
    ];
    await typeEverywhere(app, editors);
  }, project);
});

test('typing: 200 keys at 20 and 80 ms into the agents\' editors, each kept whole, the page answering at once', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    const dir = await useProject(app);
    const editors: Field[] = [
      {
        what: 'the CLAUDE.md editor',
        role: 'textbox',
        name: `CLAUDE.md of ${dir}`,
        open: () => agentSection(app, 'Claude Code', 'More'),
        async kept(app, text) {
          await app.clickRole('button', 'Save CLAUDE.md');
          await waitFor('CLAUDE.md on disk', async () => existsSync(join(dir, 'CLAUDE.md')) && readFileSync(join(dir, 'CLAUDE.md'), 'utf8') === text);
        },
      },
      {
        what: 'the guidance block',
        role: 'textbox',
        name: 'Guidance block',
        open: () => agentSection(app, 'Claude Code', 'More'),
        async kept(app, text) {
          await app.screenshot(shot('typing-guidance'));
          await app.clickRole('button', 'Write the guidance block');
          const file = join(app.home, '.claude', 'CLAUDE.md');
          await waitFor('the guidance block written', async () => existsSync(file) && readFileSync(file, 'utf8').includes(text.trimEnd()));
        },
      },
      {
        what: 'the config.toml editor',
        role: 'textbox',
        name: 'config.toml of Codex',
        open: () => agentSection(app, 'Codex', 'Configuration'),
      },
    ];
    await typeEverywhere(app, editors);
  }, project);
});

// Plain text fields across the views and forms. Typing into all of them at both paces is minutes
// of keys, so they are typed in two applications, two tests that run side by side.
const PLAIN_FIELDS: Field[] = [
  { what: 'the project folder', role: 'textbox', name: 'Project folder', open: (app) => app.clickRole('tab', 'Terminals') },
  { what: 'the session search', role: 'searchbox', name: 'Search session contents', open: (app) => app.clickRole('tab', 'Sessions') },
  { what: 'the file name search', role: 'searchbox', name: 'Find a file by name', open: (app) => app.clickRole('tab', 'Files') },
  {
    what: 'the command palette',
    role: 'combobox',
    name: 'Command palette',
    notHeld: 'alone on a line, which would grow below it as its baseline went to its bottom edge',
    async open(app) {
      if (!(await app.hasRole('combobox', 'Command palette'))) await app.keys('\uE009\uE008p\uE000');
    },
  },
  {
    what: 'a hook\'s command',
    role: 'textbox',
    name: { re: '^Command of hook \\d+$' },
    notHeld: 'of a percentage width in a table column sized by its cells, which it would widen',
    async open(app) {
      await app.keys('\uE00C');
      await agentSection(app, 'Claude Code', 'More');
      if (!(await app.hasRole('textbox', { re: '^Command of hook \\d+$' }))) await app.clickRole('button', 'Add a hook');
    },
  },
  {
    what: 'the proxy host setting',
    role: 'textbox',
    name: 'Proxy host',
    async open(app) {
      await app.clickRole('tab', 'Settings');
      await app.clickRole('button', 'Network proxy');
    },
  },
  {
    what: 'a new host\'s address',
    role: 'textbox',
    name: 'Address',
    within: { role: 'form', name: 'New host' },
    async open(app) {
      await app.clickRole('tab', 'Remote hosts');
      if (!(await app.hasRole('form', 'New host'))) await app.clickRole('button', 'New host');
    },
  },
];

for (const [which, fields] of [
  ['the project folder, the searches and the palette', PLAIN_FIELDS.slice(0, 4)],
  ['a hook, the proxy host and a new host', PLAIN_FIELDS.slice(4)],
] as const) {
  test(`typing: 200 keys at 20 and 80 ms into plain text fields (${which}), each kept whole, the page answering at once`, { skip: skip ?? false }, async () => {
    await withApp(xvfb(), {}, async (app) => {
      await useProject(app);
      await typeEverywhere(app, fields);
    }, project);
  });
}

async function openShell(app: App): Promise<void> {
  await app.clickRole('tab', 'Terminals');
  await app.clickRole('button', 'New shell terminal');
  await app.waitScreen('a prompt', (s) => /[$#] *$/m.test(s));
}

const PASTE_QUESTION = { re: '^Paste .* into the terminal\\?$' };

test('paste: the desktop clipboard into a field and a terminal; lines bracketed where the program asks, a large paste or lines for a program that does not ask first', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    // Ctrl+V in a text field: the browser's own paste of the desktop clipboard.
    await app.clickRole('tab', 'Terminals');
    await app.clickRole('textbox', 'Project folder');
    await app.keys(CLEAR);
    await app.paste('/srv/pasted project');
    await waitFor('the pasted folder', async () => (await app.fieldText('textbox', 'Project folder')) === '/srv/pasted project');
    await app.keys(CLEAR);

    // Ctrl+Shift+V in a shell: the core reads the clipboard; one line waits at the prompt.
    await openShell(app);
    await app.paste('echo pasted-$((6*7))', 'ctrl+shift+v');
    await app.waitScreen('the pasted line at the prompt', (s) => s.includes('echo pasted-$((6*7))'));
    await app.keys('\uE007');
    await app.waitScreen('its output', (s) => /^pasted-42$/m.test(s));

    // bash turns bracketed paste on: two lines arrive as one paste and wait for Enter together.
    // Unbracketed, the first would have run before the second was even echoed.
    await app.paste('echo first-$((2*3))\necho second-$((3*3))', 'ctrl+shift+v');
    await app.waitScreen('both lines at the prompt', (s) => s.includes('echo second-$((3*3))'));
    assert.doesNotMatch(await app.screenText(), /^first-6$/m);
    assert.equal(await app.hasRole('dialog', PASTE_QUESTION), false);
    await app.keys('\uE007');
    await app.waitScreen('both outputs', (s) => /^first-6$/m.test(s) && /^second-9$/m.test(s));

    // cat does not ask for bracketed paste, so each line would run as it came: asked first; a no
    // sends nothing, a yes sends the lines. The paste waits, as a person's would, until the shell
    // has run the line (its word shown), so bash has turned bracketed paste off again.
    await app.typeInTerminal('echo cat-reads; cat -v\uE007');
    await app.waitScreen('cat reading', (s) => /^cat-reads$/m.test(s));
    await app.paste('alpha-line\nbeta-line\n', 'ctrl+shift+v');
    await app.byRole('dialog', 'Paste 2 lines into the terminal?');
    await app.screenshot(shot('terminal-paste-lines'));
    await app.clickRole('button', 'Cancel', { role: 'dialog', name: PASTE_QUESTION });
    await app.keys('\uE009\uE008v\uE000');
    await app.byRole('dialog', 'Paste 2 lines into the terminal?');
    assert.doesNotMatch(await app.screenText(), /alpha-line/);
    await app.clickRole('button', 'Paste', { role: 'dialog', name: PASTE_QUESTION });
    await app.waitScreen('both lines through cat', (s) => (s.match(/^alpha-line$/gm) ?? []).length === 2 && (s.match(/^beta-line$/gm) ?? []).length === 2);
    await app.keys('\uE009c\uE000');

    // A large paste asks first even where the program turned bracketed paste on, then arrives;
    // control characters in it never reach the program (the pasted ESC [201~ loses its ESC).
    await app.typeInTerminal("printf '\\e[?2004h'; cat -v\uE007");
    const large = Array.from({ length: 120 }, (_, i) => `line ${String(i).padStart(3, '0')} ${'x'.repeat(50)}`).join('\n') + '\x1b[201~\n';
    await app.paste(large, 'ctrl+shift+v');
    await app.byRole('dialog', 'Paste 7.0 KiB (120 lines) into the terminal?');
    await app.screenshot(shot('terminal-paste-large'));
    await app.clickRole('button', 'Paste', { role: 'dialog', name: PASTE_QUESTION });
    // cat's copy of the last line may land after the terminal's echo of the real closing marker
    // (^[[201~, which follows the pasted text), on the same row.
    await app.waitScreen('the last pasted line, its ESC gone', (s) => /^(\^\[\[201~)?line 119 x{50}\[201~$/m.test(s));
    await app.keys('\uE009c\uE000');
  });
});

// X's two selections: the middle button pastes PRIMARY (what was selected last), not the
// clipboard; what is selected in a terminal becomes PRIMARY for the other programs.
test('paste: the middle button pastes the text last selected, and a selection in the terminal is the one other programs paste', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    await openShell(app);
    await app.setClipboard({ text: 'echo from-the-clipboard' });
    await app.setSelection('echo selected-$((5*5))');
    await app.middleClickTerminal();
    await app.waitScreen('the selected line at the prompt', (s) => s.includes('echo selected-$((5*5))'));
    assert.doesNotMatch(await app.screenText(), /from-the-clipboard/);
    await app.keys('\uE007');
    await app.waitScreen('its output', (s) => /^selected-25$/m.test(s));
    // A whole line selected with three clicks becomes X's selection.
    await app.tripleClickTerminalLine(/^selected-25$/);
    await waitFor('the terminal\'s selection as PRIMARY', async () => (await app.selection()).trim() === 'selected-25');
  });
});

// Left alone, the terminal's cursor and its key field rest (the field read-only, the selection
// put back so the engine stops blinking it); a person coming back types into the same focus.
test('typing: a shell left alone until its cursor rests takes the next keys where it left off', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    await openShell(app);
    await app.typeInTerminal('echo before-$((1+1))\uE007');
    await app.waitScreen('the first output', (s) => /^before-2$/m.test(s));
    const field = ".terminal-host:not([hidden]) .xterm-helper-textarea";
    await waitFor('the cursor at rest', async () => await app.script<boolean>(`return document.querySelector('${field}')?.readOnly === true`));
    assert.equal(await app.script<boolean>(`return document.activeElement === document.querySelector('${field}') && getSelection().rangeCount === 1`), true);
    await app.keys('echo after-$((2+3))\n');
    await app.waitScreen('the output of keys typed after the rest', (s) => /^after-5$/m.test(s));
  });
});

// A field held while typed into follows its box again once that box changes size (a panel dragged
// narrower while the field has the focus): it is let go, and is then as large as it is unheld.
test('typing: a held field let go when what holds it narrows while it has the focus', { skip: skip ?? false }, async () => {
  await withApp(xvfb(), {}, async (app) => {
    const f = PLAIN_FIELDS[0];
    const probe = `${ROLE_QUERY}; const e = find(arguments[0], arguments[1], null);
      if (arguments[2]) e.parentElement.style.width = arguments[2];
      if (arguments[3]) e.blur();
      return { width: e.getBoundingClientRect().width.toFixed(2), held: getComputedStyle(e).contain.includes('size'), focused: document.activeElement === e };`;
    await f.open(app);
    await app.typeRole(f.role, f.name, 'abc', f.within, { perKeyMs: 80 });
    const typed = await app.script<{ width: string; held: boolean }>(probe, f.role, f.name, null, false);
    assert.ok(typed.held, `${f.what} held while typed into`);
    const narrower = `${Math.floor(Number(typed.width) / 2)}px`;
    await app.script(probe, f.role, f.name, narrower, false);
    const let_go = await waitFor(`${f.what} let go once what holds it narrowed`, async () => {
      const now = await app.script<{ width: string; held: boolean; focused: boolean }>(probe, f.role, f.name, null, false);
      return now.held ? null : now;
    });
    assert.ok(let_go.focused, `${f.what} keeps the focus`);
    const unheld = await app.script<{ width: string }>(probe, f.role, f.name, null, true);
    assert.equal(let_go.width, unheld.width, `${f.what} as large as unheld once let go`);
    assert.ok(Number(let_go.width) < Number(typed.width), `${f.what} narrower with what holds it (${let_go.width} from ${typed.width})`);
  });
});
