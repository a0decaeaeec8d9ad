// The git view and the remote hosts view in the real window: a real repository with a bare
// remote the test makes, and a private sshd on loopback.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, sharedXvfb, skipReason, waitFor, withApp } from './harness';

const skip = skipReason();
const xvfb = sharedXvfb(skip);
const shot = (name: string) => join(BUILD_DIR, 'frontend', `${name}.png`);

const lines = (f: (i: number) => string) => Array.from({ length: 30 }, (_, i) => f(i)).join('\n') + '\n';

// main with one commit, a second branch, a bare remote as origin; f.txt changed in two far-apart
// places (two hunks), a.txt staged, new.txt untracked.
function makeRepo(root: string): { dir: string; bare: string; git: (...a: string[]) => string } {
  const dir = join(root, 'project');
  const bare = join(root, 'remote.git');
  mkdirSync(dir);
  const git = (...a: string[]) => execFileSync('git', a, { cwd: dir, encoding: 'utf8' }).trim();
  execFileSync('git', ['init', '-q', '--bare', bare]);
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

const groupOf = (app: App, path: string) =>
  app.script<string[]>("return Array.from(document.querySelectorAll('.changes li[role=option]')).filter(li => li.getAttribute('aria-label') === arguments[0]).map(li => li.dataset.group)", path);

test('git: stage one hunk of two and commit, the log shows it, push to the bare remote, discard, check out the other branch', { skip: skip ?? false }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tarnlex-git-view-'));
  const { dir, bare, git } = makeRepo(root);
  try {
    await withApp(xvfb(), {}, async (app) => {
      await app.clickRole('tab', 'Git');
      await app.typeRole('textbox', 'Project folder', `${dir}\uE007`);
      await app.byRole('group', 'Staged');
      assert.deepEqual(await groupOf(app, 'a.txt'), ['staged']);
      assert.deepEqual(await groupOf(app, 'new.txt'), ['untracked']);
      assert.deepEqual(await groupOf(app, 'f.txt'), ['unstaged']);

      // The second hunk alone goes to the index.
      await app.clickRole('option', 'f.txt');
      await app.byRole('region', 'Hunk 2 of 2');
      await app.clickRole('button', 'Stage hunk', { role: 'region', name: 'Hunk 2 of 2' });
      await waitFor('f.txt in both groups', async () => (await groupOf(app, 'f.txt')).sort().join() === 'staged,unstaged');
      const cached = git('diff', '--cached');
      assert.match(cached, /\+changed 27/);
      assert.doesNotMatch(cached, /\+changed 2\n/);
      await app.screenshot(shot('git'));
      // Both sides in the merge view: the index on the left, the working tree on the right.
      await app.clickRole('button', 'Side by side');
      await waitFor('both sides of f.txt', () =>
        app.script<boolean>("const e = document.querySelectorAll('.cm-mergeView .cm-editor'); return e.length === 2 && e[0].textContent.includes('changed 27') && !e[0].textContent.includes('changed 2line') && e[1].textContent.includes('changed 2line 3')"),
      );
      await app.clickRole('button', 'Hunks');

      // A blank message is refused with the core's text; a real one commits the index.
      await app.clickRole('button', 'Commit (2)');
      await app.byRole('alert', { re: '提交消息不能为空' });
      await app.typeRole('textbox', 'Commit message', 'Second hunk and alpha');
      await app.clickRole('button', 'Commit (2)');
      await waitFor('the commit in the repository', async () => git('log', '-1', '--format=%s') === 'Second hunk and alpha');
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
      await waitFor('main in the bare remote', async () => execFileSync('git', ['--git-dir', bare, 'rev-parse', 'main'], { encoding: 'utf8', stdio: 'pipe' }).trim() === git('rev-parse', 'main'));
      await waitFor('the push dialog closed', async () => !(await app.hasRole('dialog', 'Push main')));

      // A branch name starting with "-" is refused by the core, and the refusal is shown.
      await app.clickRole('button', 'New branch');
      await app.typeRole('textbox', { re: '^Branch name' }, '-evil\uE007');
      await app.byRole('alert', { re: '非法的分支名: -evil' });

      // The first hunk is discarded (after the question), then the other branch is checked out.
      await app.clickRole('tab', 'Changes');
      await app.clickRole('option', 'f.txt');
      await app.clickRole('button', 'Discard hunk', { role: 'region', name: 'Hunk 1 of 1' });
      await app.clickRole('button', 'Discard', { role: 'dialog', name: 'Discard this hunk? This cannot be undone.' });
      await waitFor('f.txt clean', async () => git('status', '--porcelain', '--', 'f.txt') === '');
      await app.clickRole('tab', 'Branches and remotes');
      await app.clickRole('button', 'Check out feature');
      await waitFor('feature checked out', async () => git('rev-parse', '--abbrev-ref', 'HEAD') === 'feature');
      await app.byRole('row', { re: '● feature' }, { role: 'table', name: 'Local branches' });
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
