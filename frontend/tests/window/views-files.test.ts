// The Files view in the real window, on data each test makes in its temporary HOME.

import assert from 'node:assert/strict';
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { png } from './fixtures';
import { App, BUILD_DIR, runSync, sharedXvfb, skipReason, waitFor, withApp as runApp, type AppOptions } from './harness';
import { pointAtTerminalText, useProject } from './views-shared';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);
const withApp = (opts: AppOptions, files: (home: string) => Record<string, string>, body: (app: App) => Promise<void>) => runApp(xvfb(), opts, body, files);

test('files: a folder expanded, a file edited and saved, one renamed, one found by name, and a path clicked in a shell', { skip: skip ?? false }, async () => {
  const files = () => ({
    'proj/src/main.c': '#include <stdio.h>\n\nint main(void) {\n  return helper();\n}\n',
    'proj/src/util.c': 'int helper(void) { return 0; }\n',
    'proj/README.md': '# Demo\n',
    'proj/node_modules/dep/util.js': 'module.exports = 1;\n',
  });
  await withApp({}, files, async (app) => {
    const proj = join(app.home, 'proj');
    await useProject(app, proj);
    const tree = { role: 'listbox', name: 'Project files' };
    const editorText = () => app.script<string>("return document.querySelector('.file-pane .cm-content')?.innerText ?? ''");

    await app.clickRole('tab', 'Files');
    await app.clickRole('option', 'src', tree);
    await app.clickRole('option', 'main.c', tree);
    await waitFor('main.c in the editor', async () => (await editorText()).includes('int main(void)'));
    // Keys go in where the cursor is, the start of the file; U+E007 is WebDriver's Enter.
    await app.type('.file-pane .cm-content', '// edited\uE007');
    await app.clickRole('button', 'Save');
    await waitFor('the edit on disk', async () => readFileSync(join(proj, 'src/main.c'), 'utf8') === '// edited\n#include <stdio.h>\n\nint main(void) {\n  return helper();\n}\n');
    await waitFor('the file marked saved', async () => !(await app.hasRole('status', 'Unsaved changes')));

    // The proposed name is taken back with Backspace (U+E003) and replaced.
    await app.clickRole('option', 'util.c', tree);
    await app.clickRole('button', 'Rename');
    await app.typeRole('textbox', 'Name', '\uE003'.repeat('util.c'.length) + 'helpers.c');
    await app.clickRole('button', 'OK', { role: 'dialog', name: { re: 'Rename' } });
    await app.byRole('option', 'helpers.c', tree);
    assert.deepEqual(readdirSync(join(proj, 'src')).sort(), ['helpers.c', 'main.c']);

    // The search skips dependency folders: only the project's own file is found.
    await app.typeRole('searchbox', 'Find a file by name', 'util');
    await waitFor('no file found', async () => (await app.script<string>("return document.querySelector('.files-side .state.empty')?.textContent ?? ''")) === 'No file matches');
    await app.typeRole('searchbox', 'Find a file by name', '\uE003'.repeat('util'.length) + 'helpers');
    await app.clickRole('option', 'src/helpers.c', { role: 'listbox', name: 'Files found' });
    await waitFor('helpers.c in the editor', async () => (await editorText()).includes('int helper(void)'));

    // A position printed in a shell opens the file at that line.
    await app.clickRole('tab', 'Terminals');
    await app.clickRole('button', 'New shell terminal');
    await app.typeInTerminal("printf 'at %s:%d\\n' src/main.c 4\n");
    await app.waitScreen('the printed path', (s) => s.split('\n').some((l) => l.startsWith('at src/main.c:4')));
    await pointAtTerminalText(app, 'at src/main.c:4', 5);
    await waitFor('the path to become a link', () => app.script<boolean>("return !!document.querySelector('.terminal-host:not([hidden]) .xterm-cursor-pointer')"));
    await app.pointerClick();
    await waitFor('main.c at line 4', async () =>
      (await app.script<string>("return document.querySelector('.file-pane .cm-activeLine')?.textContent ?? ''")) === 'int main(void) {',
    );
    await app.screenshot(shot('files'));
  });
});

// A small opaque PNG (w x h, one colour), made here so the test needs no picture file.
test('files: a symbol found by definition and use, a picture\'s thumbnail and its copy, a large log by its head, the IDE named once and opened, a slash command typed, a pasted picture removed with its tab', { skip: skip ?? false }, async () => {
  const files = () => ({
    'proj/src/widget.ts': 'export function renderWidget() {\n  return 1;\n}\n',
    'proj/src/app.ts': "import { renderWidget } from './widget';\n\nconst 名前 = renderWidget();\n",
    'proj/.claude/commands/review.md': '---\ndescription: Review the staged diff\n---\nReview $ARGUMENTS carefully.\n',
    'ide/bin/idea.sh': '#!/bin/sh\nprintf "%s" "$1" > "$HOME/idea-opened.txt"\n',
    'proj/big.log': 'a line of the log\n'.repeat(90_000),
  });
  const xclips: ChildProcess[] = [];
  try {
    await withApp({}, files, async (app) => {
      const proj = join(app.home, 'proj');
      const launcher = join(app.home, 'ide/bin/idea.sh');
      chmodSync(launcher, 0o755);
      writeFileSync(join(app.home, 'ide/bin/idea.png'), png(8, 8, [200, 40, 40]));
      writeFileSync(join(proj, 'logo.png'), png(64, 48, [30, 120, 220]));
      await useProject(app, proj);
      const hits = { role: 'listbox', name: 'Files found' };
      const activeLine = () => app.script<string>("return document.querySelector('.file-pane .cm-activeLine')?.textContent ?? ''");
      const mode = (value: string) => app.script(`const s = document.querySelector('.file-search-row select'); s.value = '${value}'; s.dispatchEvent(new Event('change', { bubbles: true })); return true`);

      // The picture in the tree carries its thumbnail.
      await app.clickRole('tab', 'Files');
      await app.byRole('option', 'logo.png', { role: 'listbox', name: 'Project files' });
      await waitFor('the thumbnail of logo.png', () => app.script<boolean>("return Array.from(document.querySelectorAll('.file-row')).some((r) => r.textContent.includes('logo.png') && (r.querySelector('img.thumb')?.getAttribute('src') ?? '').startsWith('data:image/png'))"));

      // The picture opened goes onto the desktop clipboard as a picture another program pastes.
      await app.clickRole('option', 'logo.png', { role: 'listbox', name: 'Project files' });
      await app.clickRole('button', 'Copy the picture');
      await app.waitMessage('the copy said', (m) => m === 'logo.png is on the clipboard');
      const copied = spawnSync('xclip', ['-o', '-selection', 'clipboard', '-t', 'image/png'], { env: { ...process.env, DISPLAY: xvfb().display }, timeout: 10000 }).stdout;
      assert.equal(copied.subarray(1, 4).toString(), 'PNG');
      assert.deepEqual([copied.readUInt32BE(16), copied.readUInt32BE(20)], [64, 48]);

      // A log too large to edit opens as its head, read-only, and whole when asked for.
      const readOnly = () => app.script<string>("return document.querySelector('.file-pane .cm-content')?.getAttribute('aria-readonly') ?? 'false'");
      await app.clickRole('option', 'big.log', { role: 'listbox', name: 'Project files' });
      await app.byRole('status', { re: '^The first 1\\.0 MiB of 1\\.5 MiB, read-only' });
      await waitFor('the head read-only', async () => (await readOnly()) === 'true');
      assert.equal(await app.hasRole('button', 'Save'), false);
      await app.screenshot(shot('files-large-head'));
      await app.clickRole('button', 'Open the whole file');
      await waitFor('the whole file editable', async () => (await readOnly()) === 'false');
      await app.byRole('button', 'Save');

      // Definitions, then uses (a CJK line counts columns in characters).
      await mode('definitions');
      await app.typeRole('searchbox', 'Find where a symbol is defined', 'renderWidget');
      await app.clickRole('option', 'src/widget.ts:1', hits);
      await waitFor('the definition in the editor', async () => (await activeLine()) === 'export function renderWidget() {');
      await mode('references');
      await app.byRole('option', 'src/app.ts:3:12', hits);
      await app.byRole('option', 'src/widget.ts:1:17', hits);
      await app.clickRole('option', 'src/app.ts:3:12', hits);
      await waitFor('the use in the editor', async () => (await activeLine()) === 'const 名前 = renderWidget();');

      // No IDE is installed: the launcher is named once, the project opens in it, and its icon
      // takes the button's place.
      await app.clickRole('button', 'Open the project in IntelliJ IDEA');
      await app.typeRole('textbox', { re: '^Launcher' }, launcher);
      await app.clickRole('button', 'OK', { role: 'dialog', name: { re: 'IntelliJ IDEA' } });
      await waitFor('the IDE started on the project', async () => existsSync(join(app.home, 'idea-opened.txt')) && readFileSync(join(app.home, 'idea-opened.txt'), 'utf8') === proj);
      await waitFor('the IDE icon on its button', () => app.script<boolean>("return (document.querySelector('.files-side .ide img')?.getAttribute('src') ?? '').startsWith('data:image/png')"));
      await app.screenshot(shot('files-extras'));

      // The project's slash command completes and is typed into a shell.
      await app.clickRole('tab', 'Terminals');
      await app.clickRole('button', 'New shell terminal');
      await app.waitScreen('a prompt', (s) => /[$#] *$/m.test(s));
      await app.typeRole('searchbox', 'Complete a slash command', '/rev');
      await app.clickRole('button', '/review', { role: 'list', name: 'Slash commands' });
      await app.waitScreen('the command at the prompt', (s) => s.split('\n').some((l) => /[$#] \/review\s*$/.test(l)));

      // A picture on the clipboard is pasted as its saved copy's path; closing the tab removes it.
      const picture = join(app.dir, 'clip.png');
      writeFileSync(picture, png(4, 4, [10, 200, 10]));
      const xclip = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'image/png', '-i', picture], { env: { ...process.env, DISPLAY: xvfb().display }, stdio: 'ignore' });
      xclips.push(xclip);
      await waitFor('the picture on the clipboard', async () => {
        try {
          return runSync('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS'], { env: { ...process.env, DISPLAY: xvfb().display } }).includes('image/png');
        } catch {
          return false;
        }
      });
      await app.typeInTerminal('\uE003'.repeat(8));
      // Ctrl+Shift+V (U+E009 Control, U+E008 Shift, U+E000 releases them).
      await app.typeInTerminal('\uE009\uE008v\uE000');
      const screen = await app.waitScreen('a pasted picture path', (s) => /\/\S+\.png/.test(s));
      const pasted = /(\/\S+\.png)/.exec(screen)![1];
      assert.ok(existsSync(pasted), `the saved copy ${pasted} exists`);
      await app.clickRole('button', 'Close terminal');
      await waitFor('the saved copy removed with its tab', async () => !existsSync(pasted));
    });
  } finally {
    for (const child of xclips) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});
