// The git view and the remote hosts view in the real window: a real repository with a bare
// remote the test makes, and a private sshd on loopback.

// This file's ctest groups (read by frontend/CMakeLists.txt): a scenario runs in each group whose
// pattern its title matches, one that matches none in the rest group.
// window-test-group git ^git:
// window-test-group hosts ^remote: (add a host|edit a saved host)
// window-test-group tmux ^(remote: a shell in tmux|remote workspace: the new-terminal dialog)
// window-test-rest remote

import assert from 'node:assert/strict';
import { chmodSync, constants as fsc, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, literally, runSync, said, sharedXvfb, skipReason, waitFor, withApp } from './harness';
import { Sshd } from './sshd';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);

const lines = (f: (i: number) => string) => Array.from({ length: 30 }, (_, i) => f(i)).join('\n') + '\n';

// The scenario's own look at the repository runs while the application writes to it: a status of
// ours that refreshed the index on the way would hold index.lock, and the application's
// checkout or add at that moment fail on it.
const GIT_READS_LOCK_NOTHING = { ...process.env, GIT_OPTIONAL_LOCKS: '0' };

// main with one commit, a second branch, a bare remote as origin; f.txt changed in two far-apart
// places (two hunks), a.txt staged, new.txt untracked.
function makeRepo(root: string): { dir: string; bare: string; git: (...a: string[]) => string } {
  const dir = join(root, 'project');
  const bare = join(root, 'remote.git');
  mkdirSync(dir);
  const git = (...a: string[]) => runSync('git', a, { cwd: dir, env: GIT_READS_LOCK_NOTHING }).trim();
  runSync('git', ['init', '-q', '--bare', bare]);
  git('init', '-q', '-b', 'main');
  git('config', 'user.name', 'Window Test');
  git('config', 'user.email', 'window@example.invalid');
  writeFileSync(join(dir, 'f.txt'), lines((i) => `line ${i}`));
  writeFileSync(join(dir, 'a.txt'), 'alpha\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'base');
  git('branch', 'feature');
  git('remote', 'add', 'origin', bare);
  writeFileSync(join(dir, 'f.txt'), lines((i) => (i === 2 ? 'changed 2' : i === 27 ? 'changed 27' : `line ${i}`)));
  writeFileSync(join(dir, 'a.txt'), 'alpha\nbeta\n');
  git('add', 'a.txt');
  writeFileSync(join(dir, 'new.txt'), 'untracked\n');
  return { dir, bare, git };
}

// A tool's row in the terminals' side panel: its version (or state) and its path.
const toolRowText = (app: App, id: string) =>
  app.script<string>("const li = document.querySelector(`.tool-list li[data-tool=\"${arguments[0]}\"]`); return li ? [li.querySelector('.version').textContent, li.querySelector('.path')?.textContent].filter(Boolean).join(' ') : ''", id);

const groupOf = (app: App, path: string) =>
  app.script<string[]>("return Array.from(document.querySelectorAll('.changes .change')).filter(r => r.dataset.path === arguments[0]).map(r => r.dataset.group)", path);

test('git: stage one hunk of two and commit, the log shows it, push to the bare remote, discard, check out the other branch, and one a local change is in the way of', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-git-view-'));
  const { dir, bare, git } = makeRepo(root);
  try {
    await withApp(xvfb(), {}, async (app) => {
      await app.clickRole('tab', 'Git');
      await app.typeRole('textbox', 'Project folder', `${dir}\uE007`);
      await app.byRole('option', 'Staged', { role: 'listbox', name: 'Changed files' });
      assert.deepEqual(await groupOf(app, 'a.txt'), ['staged']);
      assert.deepEqual(await groupOf(app, 'new.txt'), ['untracked']);
      assert.deepEqual(await groupOf(app, 'f.txt'), ['unstaged']);
      await app.clickRole('option', 'new.txt');
      await waitFor('the untracked file shown', () => app.script<boolean>("return Array.from(document.querySelectorAll('.git-diff .diff-body .cm-content')).some((e) => e.textContent.includes('untracked'))"));

      // The second hunk alone goes to the index.
      await app.clickRole('option', 'f.txt');
      await app.byRole('region', 'Hunk 2 of 2');
      await app.clickRole('button', 'Stage hunk', { role: 'region', name: 'Hunk 2 of 2' });
      // The first write asks to trust the project (its configuration could name programs git runs):
      // the folder on a line of its own, then what trusting it means.
      await app.byRole('dialog', 'Trust this project?');
      const lines = await app.script<string[]>("return Array.from(document.querySelectorAll('dialog[open] .dialog-body p')).map((p) => p.textContent)");
      assert.equal(lines.length, 2, JSON.stringify(lines));
      assert.ok(lines[1]!.startsWith('Commits, pushes and other writes'), lines[1]);
      await app.screenshot(join(BUILD_DIR, 'frontend', 'git-trust.png'));
      await app.clickRole('button', 'Trust the project', { role: 'dialog', name: 'Trust this project?' });
      await waitFor('f.txt in both groups', async () => (await groupOf(app, 'f.txt')).sort().join() === 'staged,unstaged');
      const cached = git('diff', '--cached');
      assert.match(cached, /\+changed 27/);
      assert.doesNotMatch(cached, /\+changed 2\n/);
      await app.byRole('region', 'Hunk 1 of 1');
      await app.screenshot(shot('git'));
      // Both sides in the merge view: the index on the left, the working tree on the right.
      await app.clickRole('button', 'Side by side');
      await waitFor('both sides of f.txt', () =>
        app.script<boolean>("const e = document.querySelectorAll('.cm-mergeView .cm-editor'); return e.length === 2 && e[0].textContent.includes('changed 27') && !e[0].textContent.includes('changed 2line') && e[1].textContent.includes('changed 2line 3')"),
      );
      await app.clickRole('button', 'Hunks');

      // A blank message is refused with the core's text, in the page's language; a real one commits the index.
      await app.clickRole('button', 'Commit (2)');
      await app.byRole('alert', literally(said('git.message_empty')));
      // A long body line wraps inside the box instead of running out of sight.
      const body = 'The second hunk goes in alone, and alpha with it, so that the first can wait for the review it still needs.';
      await app.typeRole('textbox', 'Commit message', `Second hunk and alpha\uE007\uE007${body}`);
      assert.ok(
        await app.script<boolean>("const s = document.querySelector('[aria-label=\"Commit message\"]').closest('.cm-editor').querySelector('.cm-scroller'); return s.scrollWidth <= s.clientWidth"),
        'the commit box scrolls sideways',
      );
      await app.screenshot(shot('git-commit-wrapped'));
      await app.clickRole('button', 'Commit (2)');
      await waitFor('the commit in the repository', async () => git('log', '-1', '--format=%s') === 'Second hunk and alpha');
      assert.equal(git('log', '-1', '--format=%b').trim(), body);
      await waitFor('a.txt gone from the changes', async () => !(await groupOf(app, 'a.txt')).length);

      await app.clickRole('tab', 'History');
      await app.clickRole('option', 'Second hunk and alpha', { role: 'listbox', name: 'Commit history' });
      await app.clickRole('button', { re: 'a\\.txt$' }, { role: 'list', name: 'Files of the commit' });
      await app.byRole('region', 'Hunk 1 of 1');

      // Push main to the bare remote after its preview.
      await app.clickRole('tab', 'Branches and remotes');
      await app.clickRole('button', 'Push');
      await app.byRole('region', 'Push preview');
      await app.clickRole('button', 'Push', { role: 'dialog', name: 'Push main' });
      await waitFor('main in the bare remote', async () => runSync('git', ['--git-dir', bare, 'rev-parse', 'main'], { stdio: 'pipe' }).trim() === git('rev-parse', 'main'));
      await waitFor('the push dialog closed', async () => !(await app.hasRole('dialog', 'Push main')));

      // A branch name starting with "-" is refused by the core, and the refusal is shown in the page's language.
      await app.clickRole('button', 'New branch');
      await app.typeRole('textbox', { re: '^Branch name' }, '-evil\uE007');
      await app.byRole('alert', literally(said('git.bad_branch', { name: '-evil' })));

      // The first hunk is discarded (after the question), then the other branch is checked out.
      await app.clickRole('tab', 'Changes');
      await app.clickRole('option', 'f.txt');
      await app.clickRole('button', 'Discard hunk', { role: 'region', name: 'Hunk 1 of 1' });
      await app.clickRole('button', 'Discard', { role: 'dialog', name: 'Discard this hunk? This cannot be undone.' });
      await waitFor('f.txt clean', async () => git('status', '--porcelain', '--', 'f.txt') === '');
      // A branch with a commit merged nowhere, made without touching the work tree.
      git('branch', 'topic', git('commit-tree', 'HEAD^{tree}', '-p', 'HEAD', '-m', 'topic work'));
      await app.clickRole('tab', 'Branches and remotes');
      await app.clickRole('button', 'Check out feature');
      await waitFor('feature checked out', async () => git('rev-parse', '--abbrev-ref', 'HEAD') === 'feature');
      await app.byRole('row', { re: '● feature' }, { role: 'table', name: 'Local branches' });

      // Its gentle delete is refused; git's words are shown and the branch goes only when asked again.
      await app.clickRole('button', 'Delete branch topic');
      await app.clickRole('button', 'Delete', { role: 'dialog', name: 'Delete branch topic?' });
      const unmerged = { role: 'dialog', name: 'Branch topic is not merged. Delete it anyway?' };
      await app.byRole('dialog', unmerged.name);
      assert.match(await app.script<string>("return document.querySelector('dialog[open]')?.textContent ?? ''"), /not fully merged/);
      assert.ok(git('branch', '--list', 'topic'), 'kept until the second answer');
      await app.screenshot(shot('git-delete-unmerged'));
      await app.clickRole('button', 'Delete anyway', unmerged);
      await waitFor('topic deleted', async () => git('branch', '--list', 'topic') === '');

      // A change in the way of a checkout: git refuses, the page shows its words and asks; the
      // change goes only when the person says so, and the branch is checked out.
      writeFileSync(join(dir, 'a.txt'), 'edited on feature\n');
      await app.clickRole('button', 'Check out main');
      const inTheWay = { role: 'dialog', name: 'Check out main and discard the local changes in its way?' };
      await app.byRole('dialog', inTheWay.name);
      assert.match(await app.script<string>("return document.querySelector('dialog[open]')?.textContent ?? ''"), /would be overwritten by checkout:\s*a\.txt/);
      assert.equal(readFileSync(join(dir, 'a.txt'), 'utf8'), 'edited on feature\n', 'nothing discarded before the answer');
      assert.equal(git('rev-parse', '--abbrev-ref', 'HEAD'), 'feature');
      await app.screenshot(shot('git-checkout-discard'));
      await app.clickRole('button', 'Discard and check out', inTheWay);
      await waitFor('main checked out', async () => git('rev-parse', '--abbrev-ref', 'HEAD') === 'main');
      assert.equal(readFileSync(join(dir, 'a.txt'), 'utf8'), 'alpha\nbeta\n', "the file is main's");
      await app.byRole('row', { re: '● main' }, { role: 'table', name: 'Local branches' });
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// A merge that stopped on a conflict, beside names git quotes and one that is not UTF-8: each is
// listed, shown and staged from its row, and committing the resolution ends the merge.
test('git: a merge conflict shown as a conflict with its diff and the merge in progress, marked resolved; quoted and non-UTF-8 names staged; the merge committed', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-git-conflict-'));
  const dir = join(root, 'project');
  mkdirSync(dir);
  const git = (...a: string[]) => runSync('git', a, { cwd: dir, env: GIT_READS_LOCK_NOTHING }).trim();
  try {
    git('init', '-q', '-b', 'main');
    git('config', 'user.name', 'Window Test');
    git('config', 'user.email', 'window@example.invalid');
    writeFileSync(join(dir, 'f.txt'), 'one\nbase\nthree\n');
    git('add', '-A');
    git('commit', '-q', '-m', 'base');
    git('checkout', '-q', '-b', 'other');
    writeFileSync(join(dir, 'f.txt'), 'one\ntheirs\nthree\n');
    git('commit', '-q', '-am', 'theirs');
    git('checkout', '-q', 'main');
    writeFileSync(join(dir, 'f.txt'), 'one\nours\nthree\n');
    git('commit', '-q', '-am', 'ours');
    assert.throws(() => runSync('git', ['merge', 'other'], { cwd: dir, env: GIT_READS_LOCK_NOTHING, stdio: 'pipe' }));
    const latin1 = Buffer.from('caf\xe9.txt', 'latin1');
    writeFileSync(Buffer.concat([Buffer.from(dir + '/'), latin1]), 'the latin-1 file\n');
    mkdirSync(join(dir, 'a b'));
    writeFileSync(join(dir, 'a b', 'c.txt'), 'spaced\n');
    const notUtf8 = '"caf\\351.txt"';
    await withApp(xvfb(), {}, async (app) => {
      await app.clickRole('tab', 'Git');
      await app.typeRole('textbox', 'Project folder', `${dir}\uE007`);
      await app.byRole('option', 'Conflicts', { role: 'listbox', name: 'Changed files' });
      await app.byRole('status', 'Merge in progress');
      assert.deepEqual(await groupOf(app, 'f.txt'), ['conflicted']);
      assert.deepEqual(await groupOf(app, notUtf8), ['untracked']);
      assert.deepEqual(await groupOf(app, 'a b/c.txt'), ['untracked']);
      await app.clickRole('option', 'f.txt');
      await app.byRole('region', 'Hunk 1 of 1');
      await waitFor('both sides of the conflict in the hunk', () =>
        app.script<boolean>("const h = document.querySelector('.hunk .hunk-lines'); return !!h && h.textContent.includes('<<<<<<< HEAD') && h.textContent.includes('theirs') && h.querySelectorAll('.add').length === 5"),
      );
      await app.screenshot(shot('git-conflict'));

      writeFileSync(join(dir, 'f.txt'), 'one\nboth\nthree\n');
      await app.clickRole('button', 'Mark f.txt resolved');
      await app.clickRole('button', 'Trust the project', { role: 'dialog', name: 'Trust this project?' });
      await waitFor('f.txt staged', async () => (await groupOf(app, 'f.txt')).join() === 'staged');
      // A row's buttons show on the chosen row, as under the pointer.
      await app.clickRole('option', notUtf8);
      await waitFor('the non-UTF-8 name chosen', () => app.script<boolean>("return document.querySelector('.vrow.selected .change')?.dataset.path === arguments[0]", notUtf8));
      await waitFor('the untracked file with a non-UTF-8 name shown', () => app.script<boolean>("return document.body.innerText.includes('the latin-1 file')"));
      await app.clickRole('button', `Stage ${notUtf8}`);
      await waitFor('the non-UTF-8 name staged', async () => (await groupOf(app, notUtf8)).join() === 'staged');
      await app.clickRole('option', 'a b/c.txt');
      await app.clickRole('button', 'Stage a b/c.txt');
      await waitFor('a b/c.txt staged', async () => (await groupOf(app, 'a b/c.txt')).join() === 'staged');
      const staged = runSync('git', ['diff', '--cached', '--name-only', '-z'], { cwd: dir, env: GIT_READS_LOCK_NOTHING, encoding: 'latin1' }).split('\0');
      assert.ok(staged.includes('caf\xe9.txt') && staged.includes('a b/c.txt') && staged.includes('f.txt'), staged.join('|'));
      await app.screenshot(shot('git-conflict-resolved'));

      await app.typeRole('textbox', 'Commit message', 'Merge other');
      await app.clickRole('button', 'Commit (3)');
      await waitFor('the merge committed', async () => git('log', '-1', '--format=%P').split(' ').length === 2);
      await waitFor('no merge in progress', async () => !(await app.hasRole('status', 'Merge in progress')));
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// A stand-in for the agent's CLI, found as "claude" on PATH: it reads the patch file the prompt
// names, streams a first draft, notes its pid and waits for the test to open the gate (a FIFO),
// then sends the whole answer with two commits. A prompt holding "zq-fail" fails as a CLI without a login does.
function stubClaude(dir: string, gate: string): void {
  const script = `#!${process.execPath}
const fs = require('fs');
const prompt = process.argv[process.argv.length - 1];
if (prompt.includes('zq-fail')) { fs.writeSync(2, 'stub: not logged in\\n'); process.exit(3); }
const patch = /(\\/\\S+\\.patch)/.exec(prompt)[1];
const files = fs.readFileSync(patch, 'utf8').split('\\n').filter((l) => l.startsWith('diff --git')).length;
const first = 'feat(core): describe ' + files + ' file';
const line = (o) => fs.writeSync(1, JSON.stringify(o) + '\\n');
line({ type: 'system', subtype: 'init' });
fs.writeFileSync(${JSON.stringify(gate + '.pid')}, String(process.pid));
line({ type: 'assistant', message: { content: [{ type: 'text', text: '{"commits":[{"files":["a.txt"],"message":' + JSON.stringify(first).slice(0, -1) }] } });
fs.readFileSync(${JSON.stringify(gate)});
const answer = { commits: [{ files: ['a.txt'], message: first + '\\n\\nThe second letter.' }, { files: ['f.txt'], message: 'fix: two lines' }] };
line({ type: 'result', result: JSON.stringify(answer) });
`;
  writeFileSync(join(dir, 'claude'), script);
  chmodSync(join(dir, 'claude'), 0o755);
  runSync('mkfifo', [gate]);
}

// Lets the waiting stub go on. The FIFO is opened without blocking, so a stub that is not (yet)
// reading makes the open fail and be tried again instead of hanging the test.
async function openGate(gate: string): Promise<void> {
  const fifo = await waitFor('the stub at its gate', () => open(gate, fsc.O_WRONLY | fsc.O_NONBLOCK));
  try {
    await fifo.write('go\n');
  } finally {
    await fifo.close();
  }
}

const commitBox = (app: App) => app.script<string>("return document.querySelector('.commit-box .cm-content')?.textContent ?? ''");

test('git: an agent writes the commit message as it streams, a second suggestion is used and committed, a stop and a failing CLI leave the box as typed', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-git-ai-'));
  const { dir, git } = makeRepo(root);
  const bin = join(root, 'bin');
  mkdirSync(bin);
  const gate = join(root, 'gate');
  stubClaude(bin, gate);
  try {
    await withApp(xvfb(), { env: { PATH: `${bin}:${process.env.PATH}` } }, async (app) => {
      await app.clickRole('tab', 'Git');
      await app.typeRole('textbox', 'Project folder', `${dir}\uE007`);
      await app.byRole('option', 'Staged', { role: 'listbox', name: 'Changed files' });

      // The draft streams in before the answer is complete; only the staged file was described.
      await app.clickRole('button', 'Write with AI');
      await waitFor('the streamed draft', async () => (await commitBox(app)) === 'feat(core): describe 1 file');
      await app.byRole('progressbar', 'The agent is writing the message');
      await app.screenshot(shot('git-ai-commit'));
      await openGate(gate);
      await app.byRole('list', 'Suggested commits');
      await waitFor('the whole first message', async () => (await commitBox(app)) === 'feat(core): describe 1 fileThe second letter.');
      await app.clickRole('button', 'Use suggestion 2');
      await waitFor('the second suggestion in the box', async () => (await commitBox(app)) === 'fix: two lines');
      await app.clickRole('button', 'Commit (1)');
      await app.clickRole('button', 'Trust the project', { role: 'dialog', name: 'Trust this project?' });
      await waitFor('the suggested commit in the repository', async () => git('log', '-1', '--format=%s') === 'fix: two lines');
      // The box is emptied when the commit's answer reaches the view, which may come after the
      // repository already has it: text typed before then would be cleared with it.
      await waitFor('the box emptied by the commit', async () => (await commitBox(app)) === '');

      // A stop ends the agent's run and puts back what the box held.
      // The editor takes keys once it has the focus.
      await app.clickRole('textbox', 'Commit message');
      await app.typeRole('textbox', 'Commit message', 'keep me');
      await waitFor('the typed text', async () => (await commitBox(app)) === 'keep me');
      await app.clickRole('button', 'Write with AI');
      await waitFor('the second draft', async () => (await commitBox(app)).startsWith('feat(core): describe'));
      const stubPid = Number(readFileSync(`${gate}.pid`, 'utf8'));
      await app.clickRole('button', 'Stop writing');
      await waitFor('the box as typed', async () => (await commitBox(app)) === 'keep me');
      await waitFor('the stopped agent gone', async () => {
        try {
          process.kill(stubPid, 0);
          return false;
        } catch {
          return true;
        }
      });

      // The CLI's failure is shown with its text, and what was typed stays.
      await app.clearRole('textbox', 'Commit message');
      await app.clickRole('textbox', 'Commit message');
      await app.typeRole('textbox', 'Commit message', 'zq-fail');
      await waitFor('the typed text', async () => (await commitBox(app)) === 'zq-fail');
      await app.clickRole('button', 'Write with AI');
      await app.byRole('alert', literally(said('headless.cli_failed', { tool: 'claude-code', code: '3', reason: 'stub: not logged in' })));
      assert.equal(await commitBox(app), 'zq-fail');
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// The activity bar's tablist: its "Terminals" tab, not the host's.
const AREAS = 'Areas';

const sshdSkip = skip ?? (existsSync(join(BUILD_DIR, 'bin', 'tarnlex-test-sshd')) ? null : 'the test sshd (tarnlex-test-sshd) is not built');

// The terminal a remote tab shows now, by its core id; empty while it has none.
const shownTerminal = (app: App) => app.script<string>("return document.querySelector('.terminal-host:not([hidden])')?.dataset.pid ?? ''");
const hasLine = (want: string) => (text: string) => text.split('\n').some((l) => l.trim() === want);

// The host form as a person fills it first: the key path as its example writes it, a wrong one
// said in red until it is put right, and the key trusted in "Test connection" pinned by "Save
// host": the saved host connects without the question, after a restart of the application too.
test('remote: add a host with a ~ key path, the red line goes when it is fixed, the key trusted in the test is saved with the host and not asked again after a restart', { skip: sshdSkip ?? false }, async (t) => {
  const sshd = await Sshd.start();
  try {
    if (sshd.info.skip) return t.skip(sshd.info.skip);
    await withApp(xvfb(), {}, async (app) => {
      mkdirSync(join(app.home, '.ssh'), { recursive: true, mode: 0o700 });
      writeFileSync(join(app.home, '.ssh', 'id_loopback'), readFileSync(sshd.info.clientKey), { mode: 0o600 });
      await app.clickRole('tab', 'Remote hosts');
      await app.clickRole('button', 'New host');
      await app.typeRole('textbox', 'Name', 'first contact');
      await app.typeRole('textbox', 'Address', '127.0.0.1');
      await app.clearRole('textbox', 'Port');
      await app.typeRole('textbox', 'Port', String(sshd.info.port));
      await app.typeRole('textbox', 'User', sshd.info.user);
      await app.typeRole('textbox', 'Key file path', '.ssh/id_loopback');
      await app.clickRole('button', 'Test connection');
      await app.byRole('alert', 'Nothing was tried: fill in or correct Key file path first.');
      await app.clearRole('textbox', 'Key file path');
      await app.typeRole('textbox', 'Key file path', '~/.ssh/id_loopback');
      await waitFor('the red line gone', async () => !(await app.hasRole('alert', 'Nothing was tried: fill in or correct Key file path first.')));
      await app.clickRole('button', 'Test connection');
      const question = { role: 'dialog', name: 'Unknown host key: trust it and connect?' };
      await app.clickRole('button', 'Trust and connect', question);
      await app.byRole('status', { re: `${sshd.info.fingerprint.replace(/[+/]/g, '\\$&')}` });
      await app.screenshot(join(BUILD_DIR, 'frontend', 'remote-host-form-tested.png'));
      await app.clickRole('button', 'Save host');
      await waitFor('the pin saved', async () => (await app.script<string>("return document.querySelector('.connect')?.textContent ?? ''")).includes(`Pinned host key: ${sshd.info.fingerprint}`));
      await restartApp(app);
      await app.clickRole('tab', 'Remote hosts', { role: 'tablist', name: AREAS });
      await app.clickRole('button', 'Connect');
      await app.byRole('button', 'Disconnect');
      assert.equal(await app.hasRole('dialog', question.name), false, 'asked once');
      await waitFor('the pin shown', async () => (await app.script<string>("return document.querySelector('.connect')?.textContent ?? ''")).includes(`Pinned host key: ${sshd.info.fingerprint}`));
      const saved = await app.script<{ private_key_path: string }[]>("return window.tarnlex.invoke('list_remote_hosts', {})");
      assert.deepEqual(saved.map((h) => h.private_key_path), [join(app.home, '.ssh', 'id_loopback')]);
    });
  } finally {
    await sshd.stop();
  }
});

test('remote: add a host, trust its key, files up and down, edit a file, a new file, a picture, a remote shell; a swapped key refuses', { skip: sshdSkip ?? false }, async (t) => {
  const sshd = await Sshd.start();
  const local = mkdtempSync(join(tmpdir(), 'tarnlex-remote-view-'));
  try {
    if (sshd.info.skip) return t.skip(sshd.info.skip);
    const { home, fingerprint } = sshd.info;
    const odd = "a b'c.txt";
    writeFileSync(join(local, odd), 'payload with a blank and a quote\n');
    writeFileSync(join(home, 'notes.txt'), 'first line\n');
    mkdirSync(join(local, 'downloads'));
    await withApp(xvfb(), {}, async (app) => {
      await app.clickRole('tab', 'Remote hosts');
      await sshd.saveHost(app, 'loopback');

      // The unknown key is shown before anything is pinned; trusting it connects and pins it.
      await app.clickRole('button', 'Connect');
      const question = { role: 'dialog', name: 'Unknown host key: trust it and connect?' };
      await app.byRole('dialog', question.name);
      assert.match(await app.script<string>("return document.querySelector('dialog .dialog-body').textContent"), new RegExp(fingerprint.replace(/[+/]/g, '\\$&')));
      await app.clickRole('button', 'Trust and connect', question);
      await app.byRole('button', 'Disconnect');
      await waitFor('the pin shown', async () => (await app.script<string>("return document.querySelector('.connect')?.textContent ?? ''")).includes(`Pinned host key: ${fingerprint}`));

      // Upload and download a file whose name holds a blank and a quote.
      await app.clickRole('tab', 'Files', { role: 'tablist', name: 'Host sections' });
      const listed = await waitFor('the home folder listed or its failure shown', async () => {
        const [path, failure] = await app.script<[string | null, string | null]>(
          "return [document.querySelector('.files [aria-label=\"Current folder\"]')?.value ?? null, document.querySelector('.remote-main .state.error')?.textContent ?? null]",
        );
        return path || failure ? { path, failure } : null;
      });
      assert.deepEqual(listed, { path: realpathSync(home), failure: null });
      // A folder that is not there: the core's refusal in the pane, in English, the listing kept.
      await app.clearRole('textbox', 'Current folder');
      await app.typeRole('textbox', 'Current folder', '/no/such/folder\uE007');
      await app.byRole('alert', literally(said('ssh.resolve_failed', { path: '/no/such/folder', reason: '' })));
      assert.ok(await app.hasRole('option', 'notes.txt', { role: 'listbox', name: 'Files' }));
      await app.clickRole('button', 'Upload');
      await app.typeRole('textbox', { re: '^Local file paths' }, join(local, odd));
      await app.clickRole('button', 'OK');
      await app.clickRole('option', odd, { role: 'listbox', name: 'Files' });
      assert.equal(readFileSync(join(home, odd), 'utf8'), 'payload with a blank and a quote\n');
      await app.clickRole('button', `Download ${odd}`);
      await app.typeRole('textbox', { re: '^Local folder' }, join(local, 'downloads'));
      await app.clickRole('button', 'OK');
      await waitFor('the downloaded file', async () => existsSync(join(local, 'downloads', odd)) && readFileSync(join(local, 'downloads', odd), 'utf8') === 'payload with a blank and a quote\n');
      await app.byRole('listitem', `${odd} done`, { role: 'list', name: 'Transfers' });
      await app.screenshot(shot('remote'));

      // Edit a file in the editor and read it back over SSH.
      await app.clickRole('option', 'notes.txt', { role: 'listbox', name: 'Files' });
      await app.clickRole('button', 'Open notes.txt');
      const editor = `Text of ${join(home, 'notes.txt')}`;
      await app.typeRole('textbox', editor, 'edited from the window ');
      await app.clickRole('button', 'Save');
      await waitFor('the edit on the host', async () => sshd.ssh(`cat ${join(home, 'notes.txt')}`).includes('edited from the window'));
      await app.clickRole('button', 'Close');

      // Mode, a new folder and its deletion after the question.
      await app.clickRole('option', 'notes.txt', { role: 'listbox', name: 'Files' });
      await app.clickRole('button', 'Change the mode of notes.txt');
      await app.clearRole('textbox', { re: '^Mode' });
      await app.typeRole('textbox', { re: '^Mode' }, '600\uE007');
      await waitFor('mode 600 on the host', async () => sshd.ssh(`stat -c %a ${join(home, 'notes.txt')}`).trim() === '600');
      await app.clickRole('button', 'New folder');
      await app.typeRole('textbox', { re: '^Name' }, 'made here\uE007');
      await app.clickRole('option', 'made here', { role: 'listbox', name: 'Files' });
      assert.ok(existsSync(join(home, 'made here')));
      await app.clickRole('button', 'Delete made here');
      await app.clickRole('button', 'Delete', { role: 'dialog', name: 'Delete the folder made here with everything in it?' });
      await waitFor('the folder gone', async () => !existsSync(join(home, 'made here')));

      // A new empty file opens in the editor; one already there is refused and keeps its text.
      await app.clickRole('button', 'New file');
      await app.typeRole('textbox', { re: '^Name' }, 'todo.md\uE007');
      const todo = `Text of ${join(realpathSync(home), 'todo.md')}`;
      await app.typeRole('textbox', todo, '- ship it');
      await app.clickRole('button', 'Save');
      await waitFor('the new file on the host', async () => existsSync(join(home, 'todo.md')) && readFileSync(join(home, 'todo.md'), 'utf8') === '- ship it');
      await app.clickRole('button', 'Close');
      await app.clickRole('button', 'New file');
      await app.typeRole('textbox', { re: '^Name' }, 'notes.txt\uE007');
      await app.waitMessage('the existing name refused', (m) => m.startsWith('Could not create the file: '));
      await app.clickRole('button', 'Dismiss', { role: 'alert', name: { re: '^Could not create the file: ' } });
      assert.match(readFileSync(join(home, 'notes.txt'), 'utf8'), /edited from the window/);

      // A picture opens as a picture.
      const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
      writeFileSync(join(home, 'dot.png'), Buffer.from(png, 'base64'));
      await app.clickRole('button', 'Refresh');
      await app.clickRole('option', 'dot.png', { role: 'listbox', name: 'Files' });
      await app.clickRole('button', 'Open dot.png');
      await waitFor('the picture', async () => (await app.script<string>("return document.querySelector('img.remote-picture')?.getAttribute('src') ?? ''")) === `data:image/png;base64,${png}`);
      await app.clickRole('button', 'Close');

      // A remote shell, outside tmux, in the terminals' strip.
      await app.clickRole('tab', 'Host', { role: 'tablist', name: 'Host sections' });
      await app.clickRole('checkbox', 'Run remote terminals in tmux');
      await waitFor('tmux off', async () => !(await app.script<boolean>("return document.querySelector('.field.check input').checked")));
      await app.clickRole('tab', 'Terminals', { role: 'tablist', name: 'Host sections' });
      await app.clickRole('button', 'New shell');
      await waitFor('the remote tab', () => app.script<boolean>("return Array.from(document.querySelectorAll('[role=tab]')).some(t => t.textContent.includes('⇆ loopback'))"));
      await app.waitScreen('the remote prompt', (text) => /[$#]\s*$/m.test(text), 60000);
      await app.typeInTerminal('echo remote-$((6*7))\uE007');
      await app.waitScreen('the echo from the host', (text) => text.split('\n').some((l) => l.trim() === 'remote-42'));

      // The pin survives a reload; a swapped server key is reported and nothing connects.
      await app.reload();
      await app.waitReady();
      // The remote shell outside tmux is still the core's: its tab comes back and goes on.
      await app.clickRole('tab', 'Terminals', { role: 'tablist', name: AREAS });
      await waitFor('the remote tab after the reload', () => app.script<boolean>("return Array.from(document.querySelectorAll('[role=tab]')).some(t => t.textContent.includes('⇆ loopback'))"));
      await app.typeInTerminal('echo again-$((6*8))\uE007');
      // Nothing of the output after the reload went to the page before it: the line typed shows whole.
      await app.waitScreen('the echo after the reload', (text) => text.includes('echo again-$((6*8))') && text.split('\n').some((l) => l.trim() === 'again-48'));
      // Its shell ended, the tab stays, after a reload too: with its last screen and the end noted.
      await app.typeInTerminal('echo last-$((7*7)); exit\uE007');
      const exited = (text: string) => hasLine('last-49')(text) && text.includes('[Process exited with code 0]');
      await app.waitScreen('the end of the remote shell', exited);
      await app.reload();
      await app.waitReady();
      await app.clickRole('tab', 'Terminals', { role: 'tablist', name: AREAS });
      await app.waitScreen('the ended tab after the reload', exited);
      await app.screenshot(shot('remote-shell-ended-reloaded'));
      await app.clickRole('tab', 'Remote hosts');
      await waitFor('the pin after the reload', async () => (await app.script<string>("return document.querySelector('.connect')?.textContent ?? ''")).includes(`Pinned host key: ${fingerprint}`));
      await app.clickRole('button', 'Disconnect');
      const swapped = await sshd.rekey();
      await app.clickRole('button', 'Connect');
      const alert = await waitFor('the mismatch report', async () => {
        const text = await app.script<string>("return document.querySelector('.mismatch')?.textContent ?? ''");
        return text.includes(swapped) ? text : null;
      }, 60000);
      assert.ok(alert.includes(fingerprint), 'the pinned key is named beside the shown one');
      assert.ok(!(await app.hasRole('button', 'Disconnect')), 'nothing connected');
      assert.match(await app.script<string>("return document.querySelector('.connect').textContent"), new RegExp(`Pinned host key: ${fingerprint.replace(/[+/]/g, '\\$&')}`));
    });
  } finally {
    await sshd.stop();
    rmSync(local, { recursive: true, force: true });
  }
});

// Saves the test sshd as a host, connects after trusting its key and chooses it in the workspace
// switch; gives the workspace's id.
async function chooseHost(app: App, name: string): Promise<string> {
  const workspace = await waitFor('the host in the workspace switch', () =>
    app.script<string | null>("const o = Array.from(document.querySelectorAll('select[aria-label=\"Workspace\"] option')).find((x) => x.textContent.includes(arguments[0])); return o ? o.value : null", name),
  );
  await app.script("const s = document.querySelector('select[aria-label=\"Workspace\"]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', {bubbles: true})); return true", workspace);
  return workspace;
}

async function connectNewHost(app: App, sshd: Sshd, name: string): Promise<void> {
  await app.clickRole('tab', 'Remote hosts', { role: 'tablist', name: AREAS });
  await sshd.saveHost(app, name);
  await app.clickRole('button', 'Connect');
  await app.clickRole('button', 'Trust and connect', { role: 'dialog', name: 'Unknown host key: trust it and connect?' });
  await app.byRole('button', 'Disconnect');
}

test('remote: edit a saved host by typing into its form; a new address asks about the key again, a new key path keeps the pin', { skip: sshdSkip ?? false }, async (t) => {
  const sshd = await Sshd.start();
  try {
    if (sshd.info.skip) return t.skip(sshd.info.skip);
    const { fingerprint, port, user, clientKey } = sshd.info;
    await withApp(xvfb(), {}, async (app) => {
      await connectNewHost(app, sshd, 'loopback');
      const connectLine = () => app.script<string>("return document.querySelector('.connect')?.textContent ?? ''");
      const question = { role: 'dialog', name: 'Unknown host key: trust it and connect?' };
      await waitFor('the pin shown', async () => (await connectLine()).includes(`Pinned host key: ${fingerprint}`));

      // A new name and address typed into the form of the saved host; it says what saving does.
      await app.clickRole('button', 'Edit host');
      const form = { role: 'form', name: 'Edit host loopback' };
      assert.equal(await app.fieldText('textbox', 'Address', form), '127.0.0.1');
      assert.equal(await app.fieldText('textbox', 'Port', form), String(port));
      await app.clearRole('textbox', 'Name', form);
      await app.typeRole('textbox', 'Name', 'box at localhost', form);
      await app.clearRole('textbox', 'Address', form);
      await app.typeRole('textbox', 'Address', 'localhost', form);
      await app.byRole('note', { re: '^A new address or port clears the pinned host key' }, form);
      await app.byRole('note', { re: '^Saving a new address, user or authentication disconnects the host' }, form);
      await app.screenshot(shot('remote-edit-host'));
      await app.clickRole('button', 'Save changes', form);

      // Saved and disconnected, with no pin: the next connect asks about the key again.
      await app.byRole('option', 'box at localhost', { role: 'listbox', name: 'Remote hosts' });
      await waitFor('the new address without a pin', async () => {
        const line = await connectLine();
        return line.includes(`${user}@localhost:${port}`) && line.includes('No host key pinned yet');
      });
      await app.clickRole('button', 'Connect');
      await app.clickRole('button', 'Trust and connect', question);
      await app.byRole('button', 'Disconnect');
      await waitFor('pinned again', async () => (await connectLine()).includes(`Pinned host key: ${fingerprint}`));

      // The same key file by another path: the authentication changed, the address did not, so the
      // pin stays and the next connect asks nothing.
      await app.clickRole('button', 'Edit host');
      const again = { role: 'form', name: 'Edit host box at localhost' };
      await app.clearRole('textbox', 'Key file path', again);
      await app.typeRole('textbox', 'Key file path', `${dirname(clientKey)}/./${basename(clientKey)}`, again);
      await app.byRole('note', { re: '^Saving a new address, user or authentication disconnects the host' }, again);
      assert.ok(!(await app.hasRole('note', { re: '^A new address or port' }, again)));
      await app.clickRole('button', 'Save changes', again);
      await app.byRole('button', 'Connect');
      assert.ok((await connectLine()).includes(`Pinned host key: ${fingerprint}`));
      await app.clickRole('button', 'Connect');
      await app.byRole('button', 'Disconnect');
      assert.ok(!(await app.hasRole('dialog', question.name)), 'no question about a pinned key');

      // A port outside the range is refused in the form; nothing is saved.
      await app.clickRole('button', 'Edit host');
      await app.clearRole('textbox', 'Port', again);
      await app.typeRole('textbox', 'Port', '70000', again);
      await app.clickRole('button', 'Save changes', again);
      await app.byRole('alert', { re: '^Nothing was tried' }, again);
      await app.clickRole('button', 'Cancel', again);
      const [saved] = await app.script<{ alias: string; hostname: string; port: number; private_key_path: string; known_host_fingerprint: string }[]>("return window.tarnlex.invoke('list_remote_hosts')");
      assert.deepEqual(
        [saved.alias, saved.hostname, saved.port, saved.private_key_path, saved.known_host_fingerprint],
        ['box at localhost', 'localhost', port, `${dirname(clientKey)}/./${basename(clientKey)}`, fingerprint],
      );
    });
  } finally {
    await sshd.stop();
  }
});

// "Restart the application" in Settings, as a person restarts it: the application runs anew and
// the scenario goes on in its new page.
async function restartApp(app: App): Promise<void> {
  await app.clickRole('tab', 'Settings', { role: 'tablist', name: AREAS });
  await app.clickRole('button', 'Restart the application');
  // The click may go unanswered: the run it was sent to ends.
  await app.clickRole('button', 'Restart the application', { role: 'dialog', name: 'Restart the application now?' }).catch(() => undefined);
  await app.reattach();
  await app.waitReady();
}

// The host's tmux server as a client sees it, through the same server (so the same tmux folder).
const tmuxOnHost = (sshd: Sshd) => sshd.ssh('tmux -L varnhold list-sessions -F "#{session_name}" 2>&1; echo "exit=$?"').trim();

test('remote: a shell in tmux goes on across a reconnect and is attached again; ending all tmux sessions ends the host\'s tmux server', { skip: sshdSkip ?? false }, async (t) => {
  const sshd = await Sshd.start();
  try {
    if (sshd.info.skip) return t.skip(sshd.info.skip);
    await withApp(xvfb(), {}, async (app) => {
      await connectNewHost(app, sshd, 'loopback');
      // A new host keeps its remote terminals in tmux.
      assert.ok(await app.script<boolean>("return document.querySelector('.field.check input').checked"));
      const sections = { role: 'tablist', name: 'Host sections' };
      await app.clickRole('tab', 'Terminals', sections);
      await app.byRole('region', 'tmux sessions');
      await app.clickRole('button', 'New shell');
      await waitFor('the remote tab', () => app.script<boolean>("return Array.from(document.querySelectorAll('[role=tab]')).some(t => t.textContent.includes('⇆ loopback'))"));
      await app.waitScreen('the remote prompt', (text) => /[$#]\s*$/m.test(text), 60000);
      // The host's terminal has the screen's size, however the page laid the tab out while it
      // started: drawn for more rows than the screen has, tmux's redraw scrolls the prompt away.
      const pageSize = await app.script<string>("return document.querySelector('.terminal-host:not([hidden])').dataset.size");
      let hostSize = '';
      await waitFor(`the host's terminal at the screen's ${pageSize}`, async () => (hostSize = sshd.ssh('tmux -L varnhold list-clients -F "#{client_width}x#{client_height}"').trim()) === pageSize).catch((e: Error) => {
        throw new Error(`${e.message}; tmux on the host has ${hostSize}`);
      });
      await app.typeInTerminal('kept=in-tmux-$((6*7)); echo set-$((6*8))\uE007');
      await app.waitScreen('the shell set', (text) => text.split('\n').some((l) => l.trim() === 'set-48'));
      const [session, ...others] = (await waitFor('the session on the host', async () => {
        const listed = tmuxOnHost(sshd);
        return listed.endsWith('exit=0') ? listed : null;
      })).split('\n');
      assert.match(session, /^varnhold-/);
      assert.deepEqual(others, ['exit=0']);

      // The connection ends and is made again: the shell in tmux went on, and attaching to its
      // session shows the same shell.
      await app.clickRole('tab', 'Remote hosts', { role: 'tablist', name: AREAS });
      await app.clickRole('tab', 'Host', sections);
      await app.clickRole('button', 'Disconnect');
      await app.clickRole('button', 'Connect');
      await app.byRole('button', 'Disconnect');
      await app.clickRole('tab', 'Terminals', sections);
      await app.clickRole('button', 'Attach', { role: 'listitem', name: { re: `^${session}` } });
      await waitFor('the attached tab', () => app.script<boolean>("return Array.from(document.querySelectorAll('[role=tab]')).some(t => t.textContent.includes(arguments[0]))", `⇆ loopback · ${session}`));
      await app.typeInTerminal('echo "$kept"\uE007');
      await app.waitScreen('the shell from before the reconnect', (text) => text.split('\n').some((l) => l.trim() === 'in-tmux-42'));
      await app.screenshot(shot('remote-tmux'));

      // Every tmux session of the host ends with its server, after the question; the page says none is left.
      await app.clickRole('tab', 'Remote hosts', { role: 'tablist', name: AREAS });
      await app.clickRole('tab', 'Terminals', sections);
      await app.clickRole('button', 'End all tmux sessions', { role: 'region', name: 'tmux sessions' });
      await app.clickRole('button', 'End all tmux sessions', { role: 'dialog', name: 'End every tmux session on loopback?' });
      await waitFor('no tmux session listed', async () => (await app.script<string>("return document.querySelector('section[aria-label=\"tmux sessions\"] .muted')?.textContent ?? ''")) === 'No tmux sessions');
      assert.match(tmuxOnHost(sshd), /^no server running on .*\nexit=1$/);
      assert.ok(!(await app.hasRole('listitem', { re: '^varnhold-' }, { role: 'region', name: 'tmux sessions' })));
      await app.screenshot(shot('remote-tmux-ended'));
    });
  } finally {
    await sshd.stop();
  }
});

test('remote: a shell in tmux is attached again by its own tab after the connection drops and after a restart; one that ended while disconnected is said so', { skip: sshdSkip ?? false }, async (t) => {
  const sshd = await Sshd.start();
  try {
    if (sshd.info.skip) return t.skip(sshd.info.skip);
    await withApp(xvfb(), {}, async (app) => {
      await connectNewHost(app, sshd, 'loopback');
      const areas = { role: 'tablist', name: AREAS };
      const sections = { role: 'tablist', name: 'Host sections' };
      const newShell = async () => {
        await app.clickRole('tab', 'Remote hosts', areas);
        await app.clickRole('tab', 'Terminals', sections);
        await app.clickRole('button', 'New shell');
        await app.waitScreen('the remote prompt', (text) => /[$#]\s*$/m.test(text), 60000);
      };
      await newShell();
      await app.typeInTerminal('kept=in-tmux-$((6*7)); echo set-$((6*8))\uE007');
      await app.waitScreen('the shell set', hasLine('set-48'));

      // The network goes away under the tab: once the connection is back, the tab is on the same
      // shell again.
      const before = await shownTerminal(app);
      await sshd.drop();
      await waitFor('the tab on a terminal again', async () => !['', before].includes(await shownTerminal(app)), 90000);
      await app.typeInTerminal('echo "$kept"\uE007');
      await app.waitScreen('the shell from before the drop', hasLine('in-tmux-42'));

      // Disconnected by the person, the tab says where its shell is; one ended meanwhile is said
      // so once the host is connected again.
      await app.clickRole('tab', 'Remote hosts', areas);
      await app.clickRole('tab', 'Host', sections);
      await app.clickRole('button', 'Disconnect');
      await app.clickRole('tab', 'Terminals', areas);
      await app.waitScreen('the tab waiting for its host', (text) => text.includes('[The connection to loopback ended. The shell goes on in tmux there;'));
      await app.screenshot(shot('remote-tmux-waiting'));
      const [session] = tmuxOnHost(sshd).split('\n');
      assert.match(session, /^varnhold-/);
      sshd.ssh(`tmux -L varnhold kill-session -t '${session}'`);
      await app.clickRole('tab', 'Remote hosts', areas);
      await app.clickRole('button', 'Connect');
      await app.byRole('button', 'Disconnect');
      await app.clickRole('tab', 'Terminals', areas);
      await app.waitScreen('the end said', (text) => text.includes('[The shell on loopback ended while disconnected]'));
      await app.screenshot(shot('remote-tmux-gone'));

      // After a restart of the application the tab is back and, once the host is connected, on
      // the same shell.
      await newShell();
      await app.typeInTerminal('kept=after-restart-$((6*9)); echo set-$((6*8))\uE007');
      await app.waitScreen('the second shell set', hasLine('set-48'));
      await restartApp(app);
      await app.clickRole('tab', 'Terminals', areas);
      await app.waitScreen('the tab waiting after the restart', (text) => text.includes('[The connection to loopback ended.'));
      await app.clickRole('tab', 'Remote hosts', areas);
      await app.clickRole('tab', 'Host', sections);
      await app.clickRole('button', 'Connect');
      await app.byRole('button', 'Disconnect');
      await app.clickRole('tab', 'Terminals', areas);
      await waitFor('the tab on a terminal again', async () => (await shownTerminal(app)) !== '');
      await app.typeInTerminal('echo "$kept"\uE007');
      await app.waitScreen('the shell from before the restart', hasLine('after-restart-54'));
      await app.screenshot(shot('remote-tmux-restarted'));
    });
  } finally {
    await sshd.stop();
  }
});

test('remote workspace: names that are not UTF-8 shown, diffed and staged, a whole file discarded, a commit\'s files opened, a remote added and renamed, all on the host', { skip: sshdSkip ?? false }, async (t) => {
  const sshd = await Sshd.start();
  try {
    if (sshd.info.skip) return t.skip(sshd.info.skip);
    const { dir, git } = makeRepo(sshd.info.home);
    // Latin-1 names on the host: one committed and then changed, one new.
    const onHost = (name: string) => Buffer.concat([Buffer.from(dir + '/'), Buffer.from(name, 'latin1')]);
    writeFileSync(onHost('caf\xe9-old.txt'), 'the old latin-1 file\n');
    git('add', '--', 'caf*-old.txt');
    git('commit', '-q', '-m', 'a latin-1 name', '--', 'caf*-old.txt');
    writeFileSync(onHost('caf\xe9-old.txt'), 'the old latin-1 file, changed\n');
    writeFileSync(onHost('caf\xe9.txt'), 'the latin-1 file on the host\n');
    const changed = '"caf\\351-old.txt"';
    const fresh = '"caf\\351.txt"';
    await withApp(xvfb(), {}, async (app) => {
      await connectNewHost(app, sshd, 'loopback');
      await chooseHost(app, 'loopback');
      await app.clickRole('tab', 'Git', { role: 'tablist', name: AREAS });
      await app.clearRole('textbox', 'Project folder');
      await app.typeRole('textbox', 'Project folder', `${dir}\uE007`);
      await app.byRole('option', 'Staged', { role: 'listbox', name: 'Changed files' });

      assert.deepEqual(await groupOf(app, changed), ['unstaged']);
      assert.deepEqual(await groupOf(app, fresh), ['untracked']);
      await app.clickRole('option', changed);
      await app.byRole('region', 'Hunk 1 of 1');
      await waitFor('the changed line of the non-UTF-8 name', () => app.script<boolean>("const h = document.querySelector('.hunk .hunk-lines'); return !!h && h.textContent.includes('the old latin-1 file, changed')"));
      await app.clickRole('option', fresh);
      await waitFor('the new file with a non-UTF-8 name shown', () => app.script<boolean>("return document.body.innerText.includes('the latin-1 file on the host')"));
      await app.clickRole('button', `Stage ${fresh}`);
      await waitFor('the non-UTF-8 name staged on the host', async () => (await groupOf(app, fresh)).join() === 'staged');
      const staged = runSync('git', ['diff', '--cached', '--name-only', '-z'], { cwd: dir, env: GIT_READS_LOCK_NOTHING, encoding: 'latin1' }).split('\0');
      assert.ok(staged.includes('caf\xe9.txt'), staged.join('|'));
      await app.screenshot(shot('git-on-host-non-utf8-names'));

      // The whole of f.txt back to HEAD, after the question.
      await app.clickRole('option', 'f.txt');
      await app.clickRole('button', 'Discard the changes to f.txt');
      await app.clickRole('button', 'Discard', { role: 'dialog', name: { re: '^Discard the changes to 1 files' } });
      // A refusal leaves the screen before the wait ends: the failure keeps what it said.
      await waitFor('f.txt clean on the host', async () => {
        if (git('status', '--porcelain', '--', 'f.txt') === '') return true;
        const said = await app.messages();
        if (said.length) throw new Error(`the page says: ${said.join(' | ')}`);
        return false;
      });
      await waitFor('f.txt gone from the changes', async () => !(await groupOf(app, 'f.txt')).length);
      assert.deepEqual(await groupOf(app, 'a.txt'), ['staged']);

      // The files of a commit of the history, and one file's diff in it.
      await app.clickRole('tab', 'History');
      await app.clickRole('option', 'base', { role: 'listbox', name: 'Commit history' });
      await app.clickRole('button', { re: 'f\\.txt$' }, { role: 'list', name: 'Files of the commit' });
      await app.byRole('region', 'Hunk 1 of 1');
      await app.byRole('button', { re: 'a\\.txt$' }, { role: 'list', name: 'Files of the commit' });

      // A remote whose name holds a quote and whose URL would run a command in a shell.
      await app.clickRole('tab', 'Branches and remotes');
      // The tab's lists are read from the host after it opens: a click before they are drawn
      // lands on a button that is then drawn again.
      await app.byRole('row', { re: '^origin' }, { role: 'table', name: 'Remotes' });
      await app.clickRole('button', 'Add a remote');
      const adding = { role: 'dialog', name: 'Add a remote' };
      await app.clearRole('textbox', { re: '^Name' }, adding);
      await app.typeRole('textbox', { re: '^Name' }, "it's\uE007", adding);
      const url = `${sshd.info.home}/mirror $(touch pwned).git`;
      await app.typeRole('textbox', { re: '^URL' }, `${url}\uE007`, adding);
      await app.byRole('row', { re: "^it's" }, { role: 'table', name: 'Remotes' });
      assert.equal(git('config', '--get', "remote.it's.url"), url);
      await app.screenshot(shot('git-on-host-remotes'));
      await app.clickRole('button', "Rename remote it's");
      const renaming = { role: 'dialog', name: "Rename remote it's" };
      await app.clearRole('textbox', { re: '^Name' }, renaming);
      await app.typeRole('textbox', { re: '^Name' }, 'mirror\uE007', renaming);
      await app.byRole('row', { re: '^mirror' }, { role: 'table', name: 'Remotes' });
      assert.deepEqual(git('remote').split('\n').sort(), ['mirror', 'origin']);
      assert.equal(git('config', '--get', 'remote.mirror.url'), url);
      assert.ok(!existsSync(join(dir, 'pwned')) && !existsSync(join(sshd.info.home, 'pwned')));
    });
  } finally {
    await sshd.stop();
  }
});

test('remote workspace: git on the host, its Claude and Codex sessions listed and synced, a tool installed with the log, a project folder chosen and made on the host', { skip: sshdSkip ?? false }, async (t) => {
  const sshd = await Sshd.start();
  try {
    if (sshd.info.skip) return t.skip(sshd.info.skip);
    const { home } = sshd.info;
    const { dir, git } = makeRepo(home);
    // The tools' stores on the host, as the tools write them.
    const claudeId = '0b7e6c1e-1111-4222-8333-444455556666';
    const codexId = '5c2d0f3a-aaaa-4bbb-8ccc-ddddeeeeffff';
    const jsonl = (...o: object[]) => o.map((x) => JSON.stringify(x)).join('\n') + '\n';
    mkdirSync(join(home, '.claude/projects/-srv-project'), { recursive: true });
    writeFileSync(join(home, '.claude/projects/-srv-project', `${claudeId}.jsonl`), jsonl({ type: 'user', cwd: dir, message: { role: 'user', content: 'Claude on the host asks' } }));
    mkdirSync(join(home, '.codex/sessions/2026/01/02'), { recursive: true });
    writeFileSync(
      join(home, '.codex/sessions/2026/01/02', `rollout-2026-01-02T03-04-05-${codexId}.jsonl`),
      jsonl({ type: 'session_meta', payload: { id: codexId, cwd: dir }, timestamp: '2026-01-02T03:04:05Z' }, { type: 'turn_context', payload: { summary: 'Codex on the host' } }),
    );
    // npm on the host is a shim that logs the arguments of each call, a blank line after each (the
    // host's tool list asks `npm --version` too, sometimes before the install is checked), and fails
    // as npm does for a missing version once told to; the login profile finds it first.
    mkdirSync(join(home, 'bin'));
    writeFileSync(
      join(home, 'bin/npm'),
      '#!/bin/sh\nprintf \'%s\\n\' "$@" >> "$HOME/npm-argv"\necho >> "$HOME/npm-argv"\necho "fetching the package"\nif [ -f "$HOME/npm-fail" ]; then echo "npm error code ETARGET"; exit 1; fi\necho "added 1 package"\n',
    );
    chmodSync(join(home, 'bin/npm'), 0o755);
    writeFileSync(join(home, '.profile'), `PATH="${join(home, 'bin')}:$PATH"\n`);

    await withApp(xvfb(), {}, async (app) => {
      // No registry outside this machine is ever asked, whatever npm the host would run.
      await app.script("return window.tarnlex.invoke('set_setting', {key: 'install.npmRegistry', value: 'http://127.0.0.1:9'})");
      await app.clickRole('tab', 'Remote hosts', { role: 'tablist', name: AREAS });
      await sshd.saveHost(app, 'loopback');
      await app.clickRole('button', 'Connect');
      await app.clickRole('button', 'Trust and connect', { role: 'dialog', name: 'Unknown host key: trust it and connect?' });
      await app.byRole('button', 'Disconnect');

      // The workspace switch chooses the host: git, sessions and the rest follow it.
      const hostWorkspace = await chooseHost(app, 'loopback');

      // Git in the host's repository: one hunk of two staged, then committed.
      await app.clickRole('tab', 'Git', { role: 'tablist', name: AREAS });
      await app.clearRole('textbox', 'Project folder');
      await app.typeRole('textbox', 'Project folder', `${dir}\uE007`);
      await app.byRole('option', 'Staged', { role: 'listbox', name: 'Changed files' });
      assert.deepEqual(await groupOf(app, 'f.txt'), ['unstaged']);
      assert.deepEqual(await groupOf(app, 'new.txt'), ['untracked']);
      await app.clickRole('option', 'f.txt');
      await app.clickRole('button', 'Stage hunk', { role: 'region', name: 'Hunk 2 of 2' });
      await waitFor('f.txt in both groups', async () => (await groupOf(app, 'f.txt')).sort().join() === 'staged,unstaged');
      assert.match(git('diff', '--cached'), /\+changed 27/);
      await app.typeRole('textbox', 'Commit message', 'Committed on the host');
      await app.clickRole('button', 'Commit (2)');
      await waitFor('the commit in the host repository', async () => git('log', '-1', '--format=%s') === 'Committed on the host');
      await app.screenshot(shot('git-on-host'));

      // The host's Claude and Codex sessions, read in one scan; the sync makes the Claude one a record.
      await app.clickRole('tab', 'Sessions', { role: 'tablist', name: AREAS });
      await app.byRole('option', 'Claude on the host asks', { role: 'listbox', name: 'Session list' });
      await app.byRole('option', 'Codex on the host', { role: 'listbox', name: 'Session list' });
      await app.clickRole('button', 'Sync Claude sessions from the host');
      await app.waitMessage('the sync result', (m) => m === '1 sessions added from the host');
      const rows = await app.script<{ claude_session_id: string; workspace_id: string }[]>("return window.tarnlex.invoke('list_sessions', {})");
      assert.ok(rows.some((r) => r.claude_session_id === claudeId && r.workspace_id === hostWorkspace), JSON.stringify(rows));
      await app.byRole('option', 'Claude on the host asks', { role: 'listbox', name: 'Session list' });
      await app.screenshot(shot('sessions-on-host'));

      // A tool installed through the host's npm, its output in the log.
      await app.clickRole('tab', 'Remote hosts', { role: 'tablist', name: AREAS });
      await app.clickRole('tab', 'Host', { role: 'tablist', name: 'Host sections' });
      await app.script("const s = Array.from(document.querySelectorAll('select')).find((x) => x.closest('label')?.textContent.includes('Agent tool')); s.value = 'codex'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
      await app.typeRole('textbox', 'Version', '1.2.3');
      await app.clickRole('button', 'Install Codex');
      await waitFor('the installer output in the log', async () => (await app.script<string>("return document.querySelector('.progress-log')?.textContent ?? ''")).includes('added 1 package'));
      const installs = readFileSync(join(home, 'npm-argv'), 'utf8').split('\n\n').filter((call) => call.startsWith('install'));
      assert.deepEqual(installs, ['install\n-g\n--registry\nhttp://127.0.0.1:9\n@openai/codex@1.2.3']);
      await app.waitMessage('the install result', (m) => m === 'Codex installed on the host');
      await app.screenshot(shot('remote-install'));

      // A version the registry does not have: one sentence, npm's output behind its fold.
      writeFileSync(join(home, 'npm-fail'), '');
      // Replaced as a person does, all selected and typed over: the field keeps what is typed.
      await app.typeRole('textbox', 'Version', '\uE009a\uE000\uE0039.9.9');
      await waitFor('the new version typed', async () => (await app.script<string>("return Array.from(document.querySelectorAll('input')).find((x) => x.closest('label')?.textContent.startsWith('Version')).value")) === '9.9.9');
      await app.clickRole('button', 'Install Codex');
      const section = { role: 'region', name: 'Install on this host' };
      const failed = await waitFor('the failure said', () => app.script<string | null>("return document.querySelector('[aria-label=\"Install on this host\"] p[role=alert]')?.textContent ?? null"));
      assert.equal(failed, 'The registry http://127.0.0.1:9 has no version @openai/codex@9.9.9, so nothing was installed.');
      assert.ok(!(await app.hasRole('log', 'Progress log', section)), 'the log is folded away');
      await app.clickRole('button', 'Show details', section);
      const log = await app.script<string>("return document.querySelector('[aria-label=\"Install log of Codex\"]').textContent");
      // The core's own line in English, npm's as npm printed them.
      assert.match(log, /^\$ on the host \[[^\]]+\]: \S+ install -g --registry http:\/\/127\.0\.0\.1:9 @openai\/codex@9\.9\.9\nfetching the package\nnpm error code ETARGET/);
      await app.screenshot(shot('remote-install-failed'));
      await app.clickRole('button', 'Hide details', section);
      rmSync(join(home, 'npm-fail'));

      // The project folder chosen on the host: a typed folder that is not there is made once
      // asked, a new folder made inside it, and that one chosen.
      await app.clickRole('tab', 'Git', { role: 'tablist', name: AREAS });
      await app.clickRole('button', 'Choose Project folder');
      const chooser = { role: 'dialog', name: 'Project folder' };
      await app.byRole('list', `Folders in ${realpathSync(dir)}`, chooser);
      const made = join(realpathSync(home), 'made', 'deep');
      await app.clearRole('textbox', 'Folder on the host', chooser);
      await app.typeRole('textbox', 'Folder on the host', `${made}\uE007`, chooser);
      await app.clickRole('button', 'Make it', { role: 'dialog', name: `There is no folder ${made} on the host. Make it?` });
      await app.byRole('list', `Folders in ${made}`, chooser);
      assert.ok(existsSync(made));
      await app.clickRole('button', 'New folder', chooser);
      await app.typeRole('textbox', { re: '^Name' }, 'inner\uE007');
      await app.byRole('list', `Folders in ${join(made, 'inner')}`, chooser);
      await app.screenshot(shot('remote-folder-chooser'));
      await app.clickRole('button', 'Choose this folder', chooser);
      await waitFor('the chosen folder in the field', async () => (await app.script<string>("return document.querySelector('input.project-path').value")) === join(made, 'inner'));
      assert.ok(existsSync(join(made, 'inner')));
    });
  } finally {
    await sshd.stop();
  }
});

test('remote workspace: the new-terminal dialog and a session\'s resume start the host\'s own tool in the folder there, and the dashboard counts them as active sessions', { skip: sshdSkip ?? false }, async (t) => {
  const sshd = await Sshd.start();
  try {
    if (sshd.info.skip) return t.skip(sshd.info.skip);
    const home = realpathSync(sshd.info.home);
    // Claude Code on the host only: a stand-in that says where and with what it runs, found
    // through the login profile's PATH.
    mkdirSync(join(home, 'bin'));
    writeFileSync(join(home, 'bin/claude'), '#!/bin/sh\ncase "$1" in --version) echo "2.1.0 (Claude Code)"; exit 0;; esac\nprintf \'host agent in %s:\' "$PWD"\nfor a in "$@"; do printf \' <%s>\' "$a"; done\necho\necho "host proxy=${HTTPS_PROXY:-none}"\nexec cat\n');
    chmodSync(join(home, 'bin/claude'), 0o755);
    writeFileSync(join(home, '.profile'), `PATH="${join(home, 'bin')}:$PATH"\n`);
    const project = join(home, "my project's");
    mkdirSync(project);
    const claudeId = '7a1c2e3f-1111-4222-8333-999988887777';
    const store = join(home, '.claude/projects', project.replace(/[^A-Za-z0-9]/g, '-'));
    mkdirSync(store, { recursive: true });
    writeFileSync(join(store, `${claudeId}.jsonl`), JSON.stringify({ type: 'user', cwd: project, sessionId: claudeId, message: { role: 'user', content: 'Resume me on the host' } }) + '\n');

    await withApp(xvfb(), {}, async (app) => {
      await connectNewHost(app, sshd, 'loopback');
      // Outside tmux: the terminal is the tool's own, ended with its tab.
      await app.clickRole('checkbox', 'Run remote terminals in tmux');
      await waitFor('tmux off', async () => !(await app.script<boolean>("return document.querySelector('.field.check input').checked")));
      // The host's own proxy address: its terminals get it as their proxy variables.
      await app.script("const s = Array.from(document.querySelectorAll('select')).find((x) => x.closest('label')?.textContent.startsWith('Proxy')); s.value = 'url'; s.dispatchEvent(new Event('change', {bubbles: true})); return true");
      const proxyDialog = { role: 'dialog', name: 'Proxy address' };
      await app.typeRole('textbox', 'Proxy address', 'http://127.0.0.1:3128', proxyDialog);
      await app.clickRole('button', 'OK', proxyDialog);
      await waitFor('the host\'s proxy stored', async () => (await app.script<{ proxy_url: string | null }[]>("return window.tarnlex.invoke('list_remote_hosts', {})"))[0]?.proxy_url === 'http://127.0.0.1:3128');
      await chooseHost(app, 'loopback');

      // The side panel lists the host's tools, as the host's last detection found them: Claude
      // Code from the host's PATH, the others missing there (this machine has none of them).
      await app.clickRole('tab', 'Terminals', { role: 'tablist', name: AREAS });
      await waitFor('the tools of the host named', async () => (await app.script<string>("return document.querySelector('.side-sections .hint')?.textContent ?? ''")) === 'On loopback');
      await waitFor('Claude Code of the host', async () => (await toolRowText(app, 'claude-code')) === `2.1.0 ${home}/bin/claude`);
      assert.equal(await toolRowText(app, 'codex'), 'Not installed');
      // A tool put on the host shows once the host is asked again.
      writeFileSync(join(home, 'bin/codex'), '#!/bin/sh\necho "codex-cli 0.51.0"\n');
      chmodSync(join(home, 'bin/codex'), 0o755);
      await app.clickRole('button', 'Detect again');
      await waitFor('Codex of the host', async () => (await toolRowText(app, 'codex')) === `0.51.0 ${home}/bin/codex`);
      await app.byRole('button', 'Start Codex in a terminal', { role: 'list', name: 'Agent tools' });
      await app.screenshot(shot('remote-tools'));

      // The dialog offers the tool the host has, though this machine has none; its folder is
      // the host's, chosen by browsing the host, and "~" the host's home.
      await app.clickRole('button', 'New agent terminal');
      const dialog = { role: 'dialog', name: 'New agent terminal' };
      await waitFor('Claude Code chosen', () => app.script<boolean>("const s = document.querySelector('dialog select'); return s?.selectedOptions[0]?.textContent === 'Claude Code'"));
      await app.clearRole('textbox', 'Project folder', dialog);
      await app.clickRole('button', 'Choose Project folder', dialog);
      const chooser = { role: 'dialog', name: 'Project folder' };
      await app.clickRole('button', "▸ my project's", { role: 'list', name: `Folders in ${home}` });
      await app.byRole('list', `Folders in ${project}`, chooser);
      await app.screenshot(shot('remote-spawn-folder'));
      await app.clickRole('button', 'Choose this folder', chooser);
      await waitFor('the host folder in the dialog', async () => (await app.fieldText('textbox', 'Project folder', dialog)) === project);
      await app.clearRole('textbox', 'Project folder', dialog);
      await app.typeRole('textbox', 'Project folder', "~/my project's\uE007", dialog);
      await waitFor('the agent tab of the host', () => app.script<boolean>("return Array.from(document.querySelectorAll('[role=tab]')).some(t => t.textContent.includes('⇆ loopback'))"));
      await app.waitScreen('the agent running on the host behind its proxy', (text) => text.includes(`host agent in ${project}:`) && text.includes('host proxy=http://127.0.0.1:3128'), 60000);
      await app.screenshot(shot('remote-agent'));

      // A session of the host resumes there, with its id as one word.
      await app.clickRole('tab', 'Sessions', { role: 'tablist', name: AREAS });
      await app.clickRole('option', 'Resume me on the host', { role: 'listbox', name: 'Session list' });
      await app.clickRole('button', 'Resume in a terminal');
      await app.waitScreen('the session resumed on the host', (text) => text.includes(`host agent in ${project}: <--resume> <${claudeId}>`), 60000);
      const tabs = await app.script<string[]>("return Array.from(document.querySelectorAll('[role=tab]')).map(t => t.textContent).filter(t => t.includes('⇆ loopback'))");
      assert.equal(tabs.length, 2, tabs.join(', '));
      // The status bar counts the host's two terminals.
      const remoteStatus = () => app.script<string>("return document.querySelector('.statusbar .remote-status')?.textContent ?? ''");
      await waitFor('two remote terminals in the status bar', async () => (await remoteStatus()) === 'Remote: 1 connected · 2 remote terminals');

      // Both agents run on the host: the dashboard counts them as active sessions, and a closed
      // one no longer.
      const active = () => app.script<string>(`return document.querySelector('[role=group][aria-label="Active sessions"] .value')?.textContent ?? ''`);
      await app.clickRole('tab', 'Dashboard', { role: 'tablist', name: AREAS });
      await waitFor('two active sessions', async () => (await active()) === '2');
      await app.screenshot(shot('dashboard-remote-active'));
      await app.clickRole('tab', 'Terminals', { role: 'tablist', name: AREAS });
      await app.click('.tabbar [role=tab][aria-selected=true] button.close');
      await app.clickRole('tab', 'Dashboard', { role: 'tablist', name: AREAS });
      await waitFor('one active session left', async () => (await active()) === '1');
    });
  } finally {
    await sshd.stop();
  }
});
