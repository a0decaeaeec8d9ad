// The Codex area in the real window: the real Codex CLI from npm as the core's app-server, its
// model a loopback Responses stub that asks to run a shell command each turn; and the thread's
// controls against the stand-in app-server the core's tests use, which logs every request.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, ensureTools, FIXTURES_DIR, runSync, sharedXvfb, skipReason, waitFor, withApp } from './harness';
import { CODEX_STUB_ENV, codexConfig, codexReport, responsesStub } from './stubs';

const skip = skipReason();
const xvfb = sharedXvfb(skip);

// Codex's own start, its sandbox helper and the stub's round trips: a turn can take a while on a
// machine busy with the rest of the suite.
const TURN_MS = 120000;

// What the conversation shows, entry by entry: its accessible name (none for a plain note), its
// text and how many buttons it offers.
function entries(app: App): Promise<{ label: string | null; text: string; buttons: number }[]> {
  return app.script(
    `return Array.from(document.querySelector('[role=log]')?.children ?? [])
       .map((e) => ({ label: e.getAttribute('aria-label'), text: e.textContent, buttons: e.querySelectorAll('button').length }))`,
  );
}

const completedTurns = async (app: App) => (await entries(app)).filter((e) => e.text === 'turn/completed').length;

test('codex: a turn asks to run a command, "always allow" makes a rule and shows its output, the rule answers the next turn without a card, and reloads find the thread with and without turns', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  const project = mkdtempSync(join(tmpdir(), 'tarnlex-codex-'));
  writeFileSync(join(project, 'notes.txt'), 'PERIWINKLE\n');
  const stub = await responsesStub(['cat notes.txt']);
  try {
    await withApp(
      xvfb(),
      { toolsOnPath: true, env: CODEX_STUB_ENV, peerReport: (app) => codexReport(app.home, stub.requests) },
      async (app) => {
        try {
          await app.clickRole('tab', 'Codex');
          await app.typeRole('textbox', 'Project folder', `${project}\uE007`);
          await app.clickRole('button', 'New Codex thread');
          await waitFor('the thread to open', () => app.hasRole('listitem', { re: '^tarnlex-codex-' }, { role: 'list', name: 'Codex threads' }), TURN_MS);
          await waitFor('the status line to name the running app-server', async () =>
            (await app.script<string>("return document.querySelector('[aria-label=\"App-server status\"]')?.textContent ?? ''")).includes('App-server running'));

          // A reload of the page finds the thread, though it has no turns yet (Codex lists it
          // among its saved threads only from its first message on), and it goes on below.
          await app.reload();
          await app.waitReady();
          await app.clickRole('tab', 'Codex');
          await app.byRole('listitem', { re: '^tarnlex-codex-' }, { role: 'list', name: 'Codex threads' });
          // It is the thread in view, with nothing said in it yet.
          await app.byRole('textbox', 'Message');
          assert.equal(await app.hasRole('log', 'Conversation'), false);
          await app.screenshot(join(BUILD_DIR, 'frontend', 'codex-reloaded-empty-thread.png'));

          // The real app-server has nothing to roll back in a new thread, and the page says so.
          await app.clickRole('button', 'Roll back');
          await app.waitMessage('the empty thread told', (m) => m === 'This thread has no turns yet: there is nothing to roll back');

          // The first turn: Codex asks, the card offers a rule for the whole command line.
          await app.typeRole('textbox', 'Message', 'read the notes');
          await app.clickRole('button', 'Send');
          await waitFor('the approval card', () => app.hasRole('group', 'Approval request'), TURN_MS);
          const card = { role: 'group', name: 'Approval request' };
          const command = await app.script<string>("return document.querySelector('.codex-approval pre')?.textContent ?? ''");
          assert.match(command, /cat notes\.txt/);
          const prefix = await app.script<string>(
            `return document.querySelector('[aria-label="Command prefix of the rule"]')?.value ?? ''`,
          );
          assert.equal(prefix, command.trim());
          await app.clickRole('button', 'Always allow (make a rule)', card);
          await app.byRole('status', 'Answered: allow', card);
          await waitFor('the command output in the turn', async () =>
            (await entries(app)).some((e) => e.label === 'Command output' && e.text.includes('PERIWINKLE')), TURN_MS);
          await waitFor('the first turn to end', async () => (await completedTurns(app)) === 1, TURN_MS);
          assert.ok((await entries(app)).some((e) => e.label === 'Codex' && e.text.includes('Ran: ') && e.text.includes('PERIWINKLE')));

          // The rules list shows the new rule, in the project's folder, not yet used.
          const rules = { role: 'list', name: 'Approval rules' };
          const ruleText = () => app.script<string>(
            `return Array.from(document.querySelectorAll('[aria-label="Approval rules"] li')).map((l) => l.textContent).join('\\n')`,
          );
          await app.byRole('listitem', prefix, rules);
          assert.match(await ruleText(), new RegExp(`${project.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')} · allow · 0`));
          assert.equal(await app.hasRole('checkbox', `Rule ${prefix} enabled`, rules), true);

          // The second turn runs the same command: the rule answers, the user sees a note, no card.
          await app.typeRole('textbox', 'Message', 'read them again');
          await app.clickRole('button', 'Send');
          await waitFor('the second turn to end', async () => (await completedTurns(app)) === 2, TURN_MS);
          const all = await entries(app);
          const cards = all.filter((e) => e.label === 'Approval request');
          assert.equal(cards.length, 1, JSON.stringify(all));
          assert.equal(cards[0].buttons, 0);
          const notes = all.filter((e) => e.label === 'Answered by a rule');
          assert.equal(notes.length, 1, JSON.stringify(all));
          assert.match(notes[0].text, /allow/);
          assert.match(notes[0].text, /cat notes\.txt/);
          assert.equal(all.filter((e) => e.label === 'Command output' && e.text.includes('PERIWINKLE')).length, 2, JSON.stringify(all));
          await waitFor('the rule to count its hit', async () => / · allow · 1/.test(await ruleText()));
          assert.equal(stub.outputs.length, 2);
          await app.screenshot(join(BUILD_DIR, 'frontend', 'codex.png'));

          // The real app-server takes the roll-back: the second turn leaves the conversation.
          await app.clickRole('button', 'Roll back');
          await app.byRole('note', 'Thread action');
          assert.ok((await entries(app)).some((e) => e.label === 'Thread action' && e.text === 'Rolled back 1 turn(s)'), JSON.stringify(await entries(app)));
          assert.deepEqual((await entries(app)).filter((e) => e.label === 'You').map((e) => e.text), ['read the notes']);

          // Another reload finds the thread with the turn it kept, as Codex lists it.
          await app.reload();
          await app.waitReady();
          await app.clickRole('tab', 'Codex');
          await waitFor('the kept turn after the reload', async () =>
            (await entries(app)).filter((e) => e.label === 'You').map((e) => e.text).join('|') === 'read the notes');
          assert.ok((await entries(app)).some((e) => e.label === 'Codex' && e.text.includes('PERIWINKLE')), JSON.stringify(await entries(app)));

          // No one is signed in to Codex here (the stub's key is a provider's): its limits say so and where to sign in.
          await app.clickRole('button', 'Limits and usage');
          await app.byRole('status', 'Limits and usage state');
          assert.equal(await app.script<string>(`return document.querySelector('[aria-label="Limits and usage state"]').textContent`),
            'Not signed in to Codex: sign in under Agents › Codex › Account ("Log in in a terminal"), or use an API key profile.');
          await app.screenshot(join(BUILD_DIR, 'frontend', 'codex-signed-out.png'));

          // The same rules are Codex's approval policy on its Agents page: switched off there, the
          // list read back from the core shows it off.
          await app.clickRole('tab', 'Agents');
          await app.clickRole('button', 'Codex', { role: 'navigation', name: 'Agent tools' });
          await app.clickRole('tab', 'More', { role: 'tablist', name: 'Sections of Codex' });
          const enabled = () => app.script<boolean[]>(`return Array.from(document.querySelectorAll('input[aria-label="Rule ' + arguments[0] + ' enabled"]')).map((c) => c.checked)`, prefix);
          await app.byRole('listitem', prefix, rules);
          await app.clickRole('checkbox', `Rule ${prefix} enabled`, rules);
          await waitFor('the rule switched off', async () => {
            const boxes = await enabled();
            return boxes.length > 0 && boxes.every((c) => !c);
          });
          await app.screenshot(join(BUILD_DIR, 'frontend', 'agents-codex-approvals.png'));
        } catch (e) {
          console.error(await app.script<string>('return document.body.innerText').catch(() => ''));
          throw e;
        }
      },
      (home) => ({ '.codex/config.toml': codexConfig(stub.url, home) }),
    );
  } finally {
    stub.close();
    rmSync(project, { recursive: true, force: true });
  }
});

// The requests the stand-in app-server read, by method, in order.
function received(log: string, method: string): Record<string, unknown>[] {
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l) as { in?: string })
    .flatMap((r) => (r.in ? [JSON.parse(r.in) as { method?: string; params?: Record<string, unknown> }] : []))
    .filter((m) => m.method === method)
    .map((m) => m.params ?? {});
}

const texts = (input: unknown) => (input as { type: string; text?: string }[]).filter((i) => i.type === 'text').map((i) => i.text).join(' ');

test('codex controls: a file named with @, a skill and a model, then steer, queue and stop a running turn, roll back, compact and review', { skip: skip ?? false }, async (t) => {
  const fake = join(FIXTURES_DIR, 'headless', 'fake_codex_app_server.py');
  if (!existsSync(fake)) return t.skip('the stand-in app-server is not found (TARNLEX_FIXTURES_DIR is not set)');
  const project = mkdtempSync(join(tmpdir(), 'tarnlex-codexui-'));
  mkdirSync(join(project, 'src'));
  writeFileSync(join(project, 'src', 'alpha.ts'), 'export const a = 1;\n');
  writeFileSync(join(project, 'src', 'beta.ts'), 'export const b = 2;\n');
  writeFileSync(join(project, 'README.md'), '# notes\n');
  const skillDir = join(project, '.codex', 'skills', 'tidy-imports');
  mkdirSync(skillDir, { recursive: true });
  writeFileSync(join(skillDir, 'SKILL.md'), '---\nname: tidy-imports\ndescription: Sort and prune imports\n---\nSort them.\n');
  // `codex` on the PATH is the stand-in; anything but app-server gets a version line.
  const bin = mkdtempSync(join(tmpdir(), 'tarnlex-codexui-bin-'));
  writeFileSync(join(bin, 'codex'), `#!/bin/sh\n[ "$1" = app-server ] && exec python3 '${fake}' "$@"\necho 'codex-cli 0.150.1'\n`, { mode: 0o755 });
  const log = join(bin, 'requests.log');
  const asked = (method: string) => received(log, method);
  try {
    await withApp(xvfb(), { env: { PATH: `${bin}:${process.env.PATH}`, FAKE_CODEX_LOG: log } }, async (app) => {
      const users = async () => (await entries(app)).filter((e) => e.label === 'You').map((e) => e.text);
      const queue = { role: 'list', name: 'Queued messages' };
      const queued = () => app.script<string[]>(`return Array.from(document.querySelectorAll('ul[aria-label="Queued messages"] > li')).map((l) => l.getAttribute('aria-label'))`);

      // Codex's own model cache: the efforts each model supports.
      mkdirSync(join(app.home, '.codex'), { recursive: true });
      writeFileSync(join(app.home, '.codex', 'models_cache.json'), JSON.stringify({ models: [
        { slug: 'gpt-5.1-codex', default_reasoning_level: 'medium', supported_reasoning_levels: ['low', 'medium', 'high'].map((effort) => ({ effort })) },
        { slug: 'gpt-5.1-codex-mini', default_reasoning_level: 'medium', supported_reasoning_levels: ['medium', 'high'].map((effort) => ({ effort })) },
      ] }));
      await app.clickRole('tab', 'Codex');
      await app.typeRole('textbox', 'Project folder', `${project}\uE007`);
      await app.clickRole('button', 'New Codex thread');
      await app.byRole('listitem', { re: '^tarnlex-codexui-' }, { role: 'list', name: 'Codex threads' });

      // The model picker offers the app-server's models, the thread's own chosen; the one picked
      // is the thread's from then on.
      const picker = () => app.script<{ value: string; options: string[] }>(
        `const s = document.querySelector('select[aria-label="Model"]'); return { value: s.value, options: Array.from(s.options).map((o) => o.textContent) }`);
      await waitFor('the models in the picker', async () => (await picker()).options.length === 2);
      assert.deepEqual(await picker(), { value: 'gpt-5.1-codex', options: ['GPT-5.1 Codex (default)', 'GPT-5.1 Codex Mini'] });
      await app.click('select[aria-label="Model"] option[value="gpt-5.1-codex-mini"]');
      await waitFor('the model sent to the thread', async () => asked('thread/settings/update').length === 1);
      assert.deepEqual(asked('thread/settings/update'), [{ threadId: 'thr_1', model: 'gpt-5.1-codex-mini' }]);
      assert.equal((await picker()).value, 'gpt-5.1-codex-mini');

      // The effort picker offers the levels the chosen model supports, its default named.
      const effort = () => app.script<{ value: string; options: string[] }>(
        `const s = document.querySelector('select[aria-label="Reasoning effort"]'); return { value: s.value, options: Array.from(s.options).map((o) => o.textContent) }`);
      await waitFor('the mini model\'s efforts', async () => (await effort()).options.join('|') === 'Model default (medium)|medium|high');
      // (An option whose value is its text has no value attribute to find it by.)
      await app.click('select[aria-label="Reasoning effort"] option:last-child');
      await waitFor('the effort sent to the thread', async () => asked('thread/settings/update').length === 2);
      assert.deepEqual(asked('thread/settings/update')[1], { threadId: 'thr_1', effort: 'high' });
      await waitFor('the effort shown', async () => (await effort()).value === 'high');

      // A skill of the folder goes with the next message.
      await app.clickRole('button', 'Skills');
      await app.byRole('listitem', 'tidy-imports', { role: 'list', name: 'Skills' });
      await app.clickRole('button', 'Attach skill tidy-imports');
      await app.byRole('listitem', 'tidy-imports', { role: 'list', name: 'Skills sent with the message' });

      // `@` searches the folder; the arrow keys walk the matches and Enter puts the path in.
      await app.typeRole('textbox', 'Message', 'tidy @ts');
      const files = { role: 'listbox', name: 'Matching files' };
      await app.byRole('option', 'src/alpha.ts', files);
      assert.equal(await app.script<string>(`return document.querySelector('[aria-label="Matching files"] [aria-selected=true]').textContent`), 'src/beta.ts');
      await app.keys('\uE015\uE007');
      assert.equal(await app.fieldText('textbox', 'Message'), 'tidy src/alpha.ts ');
      assert.equal(await app.hasRole('listbox', 'Matching files'), false);
      await app.typeRole('textbox', 'Message', 'please');
      await app.clickRole('button', 'Send');
      await waitFor('the first turn to end', async () => (await completedTurns(app)) === 1);
      const [start] = asked('fuzzyFileSearch/sessionStart');
      assert.deepEqual(start.roots, [project]);
      // Each key sends the query so far; the matches shown are those of the last.
      assert.ok(asked('fuzzyFileSearch/sessionUpdate').some((p) => p.query === 'ts'));
      assert.ok(asked('fuzzyFileSearch/sessionUpdate').every((p) => p.sessionId === start.sessionId));
      assert.deepEqual(asked('fuzzyFileSearch/sessionStop'), [{ sessionId: start.sessionId }]);
      const [first] = asked('turn/start');
      assert.deepEqual(first.input, [
        { type: 'text', text: 'tidy src/alpha.ts please', text_elements: [] },
        { type: 'skill', name: 'tidy-imports', path: join(skillDir, 'SKILL.md') },
      ]);
      assert.equal(await app.hasRole('list', 'Skills sent with the message'), false);

      // A running turn: Stop, Steer and the queue appear in the composer.
      await app.typeRole('textbox', 'Message', 'zq-hold refactor the parser');
      await app.clickRole('button', 'Send');
      await app.byRole('status', 'Turn running');
      await app.typeRole('textbox', 'Message', 'keep the public names');
      await app.clickRole('button', 'Steer');
      await app.byRole('article', 'You (steering)');
      await waitFor('the steer', async () => asked('turn/steer').length === 1);
      const [steered] = asked('turn/steer');
      assert.equal(steered.expectedTurnId, 'turn_2');
      assert.equal(texts(steered.input), 'keep the public names');
      for (const text of ['then update the docs', 'and write a summary', 'drop this one']) {
        await app.typeRole('textbox', 'Message', text);
        await app.clickRole('button', 'Add to queue');
        await app.byRole('listitem', text, queue);
      }
      assert.equal(await app.fieldText('textbox', 'Message'), '');
      await app.clickRole('button', 'Remove', { role: 'listitem', name: 'drop this one' });
      await waitFor('the entry removed', async () => (await queued()).length === 2);
      await app.clickRole('button', 'Move up', { role: 'listitem', name: 'and write a summary' });
      await waitFor('the new order', async () => (await queued()).join('|') === 'and write a summary|then update the docs');
      await app.clickRole('button', 'Edit', { role: 'listitem', name: 'then update the docs' });
      await app.typeRole('textbox', 'Queued message', '\uE009a\uE000\uE003then update the README');
      await app.clickRole('button', 'Save', queue);
      await waitFor('the edited entry', async () => (await queued()).join('|') === 'and write a summary|then update the README');
      assert.deepEqual(asked('thread/queue/add').map((p) => texts(p.input)), ['then update the docs', 'and write a summary', 'drop this one']);
      assert.deepEqual(asked('thread/queue/delete'), [{ threadId: 'thr_1', queuedSubmissionId: 'queued_3' }]);
      assert.deepEqual(asked('thread/queue/reorder'), [{ threadId: 'thr_1', queuedSubmissionIds: ['queued_2', 'queued_1'] }]);
      assert.deepEqual(asked('thread/queue/update').map((p) => [p.queuedSubmissionId, texts(p.input)]), [['queued_1', 'then update the README']]);
      await app.screenshot(join(BUILD_DIR, 'frontend', 'codex-controls.png'));

      // Stop ends the turn; the queue waits. "Send now" sends one, and the rest follows it.
      await app.clickRole('button', 'Stop');
      await waitFor('the turn to stop', async () => !(await app.hasRole('status', 'Turn running')));
      assert.deepEqual(asked('turn/interrupt'), [{ threadId: 'thr_1', turnId: 'turn_2' }]);
      assert.equal(await app.hasRole('button', 'Steer'), false);
      assert.deepEqual(await queued(), ['and write a summary', 'then update the README']);
      await app.clickRole('button', 'Send now', { role: 'listitem', name: 'then update the README' });
      await waitFor('the queue to empty', async () => !(await app.hasRole('list', 'Queued messages')));
      assert.deepEqual(asked('thread/queue/start'), [{ threadId: 'thr_1', queuedSubmissionId: 'queued_1' }]);
      await waitFor('both queued messages in the conversation', async () => (await users()).length === 4);
      assert.deepEqual(await users(), ['tidy src/alpha.ts please', 'zq-hold refactor the parser', 'then update the README', 'and write a summary']);

      // Rolling back two turns takes them out of the conversation.
      await app.typeRole('textbox', 'Turns to roll back', '\uE009a\uE000\uE0032');
      await app.clickRole('button', 'Roll back');
      await app.byRole('note', 'Thread action');
      // Codex drops history before a turn it names: the two newest are listed, the older one named.
      assert.deepEqual(asked('thread/turns/list'), [{ threadId: 'thr_1', limit: 2, sortDirection: 'desc' }]);
      assert.deepEqual(asked('thread/revert'), [{ threadId: 'thr_1', beforeTurnId: 'turn_3' }]);
      assert.deepEqual(await users(), ['tidy src/alpha.ts please', 'zq-hold refactor the parser']);
      assert.ok((await entries(app)).some((e) => e.label === 'Thread action' && e.text === 'Rolled back 2 turn(s)'));

      // Compact, then a review of the working tree whose findings show in the thread.
      const ended = await completedTurns(app);
      await app.clickRole('button', 'Compact');
      await waitFor('the compaction turn to end', async () => (await completedTurns(app)) === ended + 1);
      assert.deepEqual(asked('thread/compact/start'), [{ threadId: 'thr_1' }]);
      await app.clickRole('button', 'Review changes');
      await waitFor('the review', async () =>
        (await entries(app)).some((e) => e.label === 'Codex' && e.text.includes('Review: no issues in the uncommitted changes.')));
      assert.deepEqual(asked('review/start'), [{ threadId: 'thr_1', target: { type: 'uncommittedChanges' }, delivery: 'inline' }]);
      const marks = (await entries(app)).filter((e) => e.label === 'Thread action').map((e) => e.text);
      assert.deepEqual(marks, ['Rolled back 2 turn(s)', 'Compacting the conversation', 'Reviewing the uncommitted changes']);

      // Reviews of the changes against a base branch, of one commit and by instructions typed here.
      const reviewed = await completedTurns(app);
      const targets: [string, string, string, unknown][] = [
        ['baseBranch', 'Base branch', 'main', { type: 'baseBranch', branch: 'main' }],
        ['commit', 'Commit', 'abc1234', { type: 'commit', sha: 'abc1234', title: null }],
        ['custom', 'Review instructions', 'look only at the parser', { type: 'custom', instructions: 'look only at the parser' }],
      ];
      for (const [i, [kind, field, value]] of targets.entries()) {
        await app.click(`select[aria-label="Review target"] option[value="${kind}"]`);
        await app.typeRole('textbox', field, `\uE009a\uE000\uE003${value}`);
        if (i === 0) await app.screenshot(join(BUILD_DIR, 'frontend', 'codex-review-target.png'));
        await app.clickRole('button', 'Review changes');
        await waitFor(`the ${kind} review to end`, async () => (await completedTurns(app)) === reviewed + i + 1);
      }
      assert.deepEqual(asked('review/start').slice(1).map((p) => p.target), targets.map((c) => c[3]));
      const later = (await entries(app)).filter((e) => e.label === 'Thread action').map((e) => e.text).slice(3);
      assert.deepEqual(later, ['Reviewing the changes against main', 'Reviewing commit abc1234', 'Reviewing by your instructions']);
    });
  } finally {
    rmSync(project, { recursive: true, force: true });
    rmSync(bin, { recursive: true, force: true });
  }
});

test('codex threads and account: saved threads listed and one resumed with its turns, limits, usage and MCP servers shown, a question from Codex answered', { skip: skip ?? false }, async (t) => {
  const fake = join(FIXTURES_DIR, 'headless', 'fake_codex_app_server.py');
  if (!existsSync(fake)) return t.skip('the stand-in app-server is not found (TARNLEX_FIXTURES_DIR is not set)');
  const project = mkdtempSync(join(tmpdir(), 'tarnlex-codexlib-'));
  const bin = mkdtempSync(join(tmpdir(), 'tarnlex-codexlib-bin-'));
  writeFileSync(join(bin, 'codex'), `#!/bin/sh\n[ "$1" = app-server ] && exec python3 '${fake}' "$@"\necho 'codex-cli 0.150.1'\n`, { mode: 0o755 });
  const log = join(bin, 'requests.log');
  const asked = (method: string) => received(log, method);
  // The answers the page gave to Codex's own requests, by request id.
  const answers = () =>
    existsSync(log)
      ? readFileSync(log, 'utf8').split('\n').filter(Boolean)
        .flatMap((l) => { const r = JSON.parse(l) as { in?: string }; return r.in ? [JSON.parse(r.in) as { id?: unknown; method?: string; result?: unknown; error?: unknown }] : []; })
        .filter((m) => m.method === undefined && m.id !== undefined)
      : [];
  try {
    await withApp(xvfb(), { env: { PATH: `${bin}:${process.env.PATH}`, FAKE_CODEX_LOG: log } }, async (app) => {
      await app.clickRole('tab', 'Codex');
      await app.typeRole('textbox', 'Project folder', `${project}\uE007`);
      await app.clickRole('button', 'New Codex thread');
      await app.byRole('listitem', { re: '^tarnlex-codexlib-' }, { role: 'list', name: 'Codex threads' });
      await app.typeRole('textbox', 'Message', 'first words');
      await app.clickRole('button', 'Send');
      await waitFor('the first turn to end', async () => (await completedTurns(app)) === 1);

      // The threads Codex keeps: this one, open now, and one of an earlier run, which resumes
      // with its turns.
      const saved = { role: 'list', name: 'Saved threads' };
      await app.clickRole('button', 'Saved threads');
      await app.byRole('listitem', 'first words', saved);
      await app.byRole('status', 'Thread thr_1 open', saved);
      await app.byRole('listitem', 'zq-saved how do we release?', saved);
      assert.equal(await app.hasRole('status', 'Thread thr_saved open', saved), false);
      await app.clickRole('button', 'Resume thr_saved', saved);
      await waitFor('the earlier turns', async () =>
        (await entries(app)).some((e) => e.label === 'Codex' && e.text.trim() === 'Tag the commit, then run the release job.'));
      assert.ok((await entries(app)).some((e) => e.label === 'You' && e.text === 'zq-saved how do we release?'));
      assert.deepEqual(asked('thread/turns/list').filter((p) => p.threadId === 'thr_saved'), [{ threadId: 'thr_saved' }]);
      await app.byRole('status', 'Thread thr_saved open', saved);
      assert.ok(asked('thread/loaded/list').length >= 2);

      // The login's limits and usage, and the app-server's MCP servers.
      await app.clickRole('button', 'Limits and usage');
      await waitFor('the short window', async () =>
        (await app.script<string>(`return document.querySelector('[aria-label="Used of the primary window"]')?.textContent ?? ''`)).startsWith('42% used, resets '));
      assert.ok((await app.script<string>(`return document.querySelector('dl[aria-label="Limits and usage"]').textContent`)).includes('usage.inputTokens'));
      await app.clickRole('button', 'Codex MCP servers');
      await app.byRole('listitem', 'docs', { role: 'list', name: 'Codex MCP servers' });
      assert.ok((await app.script<string>(`return document.querySelector('ul[aria-label="Codex MCP servers"] li').textContent`)).includes('2 tools'));
      assert.equal(asked('mcpServerStatus/list').length, 1);
      assert.equal(asked('account/usage/read').length, 1);
      // A reset credit spent after the question, once, under a fresh idempotency key.
      await app.clickRole('button', 'Use a reset credit');
      await app.clickRole('button', 'Use the credit', { role: 'dialog', name: 'Use a rate-limit reset credit?' });
      await app.byRole('status', 'Reset credit outcome');
      assert.equal(await app.script<string>(`return document.querySelector('[aria-label="Reset credit outcome"]').textContent`), 'Codex answered: unknown');
      const spent = asked('account/rateLimitResetCredit/consume');
      assert.equal(spent.length, 1);
      assert.match(String(spent[0].idempotencyKey), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      await waitFor('the limits and usage read again after the credit', async () => asked('account/usage/read').length === 2);

      // Codex asks a question that is no approval: a bad answer is refused in place, a JSON one goes.
      await app.clickRole('button', { re: '^tarnlex-codexlib-' }, { role: 'list', name: 'Codex threads' });
      await app.typeRole('textbox', 'Message', 'zq-ask where to');
      await app.clickRole('button', 'Send');
      await app.byRole('group', 'Question from Codex');
      await app.screenshot(join(BUILD_DIR, 'frontend', 'codex-threads.png'));
      await app.clearRole('textbox', 'Answer (JSON)');
      await app.typeRole('textbox', 'Answer (JSON)', '{"answers": {"target": ', undefined, { fast: true });
      await app.clickRole('button', 'Answer');
      await app.byRole('alert', { re: '^The answer is not JSON' });
      await app.clearRole('textbox', 'Answer (JSON)');
      await app.typeRole('textbox', 'Answer (JSON)', '{"answers": {"target": {"answers": ["main"]}}}', undefined, { fast: true });
      await app.clickRole('button', 'Answer');
      await waitFor('the answer sent', async () => answers().some((a) => a.id === 'ask-turn_2'));
      assert.deepEqual(answers().find((a) => a.id === 'ask-turn_2')?.result, { answers: { target: { answers: ['main'] } } });
      await app.byRole('status', 'Answered: answered', { role: 'group', name: 'Question from Codex' });
    });
  } finally {
    rmSync(project, { recursive: true, force: true });
    rmSync(bin, { recursive: true, force: true });
  }
});

// Codex's approval policy on its Agents page, while its usage limits are still being asked of an
// app-server that takes its time: the rules are drawn first and stay where they are when the
// limits come, so a click meant for a rule lands on it.
test('codex approval policy: the rules on the Agents page stay in place while the limits load, and take clicks meanwhile', { skip: skip ?? false }, async (t) => {
  const fake = join(FIXTURES_DIR, 'headless', 'fake_codex_app_server.py');
  if (!existsSync(fake)) return t.skip('the stand-in app-server is not found (TARNLEX_FIXTURES_DIR is not set)');
  const bin = mkdtempSync(join(tmpdir(), 'tarnlex-codexrules-bin-'));
  writeFileSync(join(bin, 'codex'), `#!/bin/sh\n[ "$1" = app-server ] && exec python3 '${fake}' "$@"\necho 'codex-cli 0.150.1'\n`, { mode: 0o755 });
  // The limits are answered once this file exists.
  const limitsReady = join(bin, 'limits-ready');
  try {
    await withApp(xvfb(), { env: { PATH: `${bin}:${process.env.PATH}`, FAKE_CODEX_HOLD_LIMITS: limitsReady } }, async (app) => {
      // Two rules made on an earlier day.
      runSync('sqlite3', [join(app.dir, 'data', 'com.vornesk.tauri', 'sessions.db'),
        "INSERT INTO codex_approval_rules (command_prefix, decision, sample) VALUES ('cargo test', 'allow', 'cargo test --all'), ('npm run lint', 'allow', 'npm run lint')"]);
      await app.clickRole('tab', 'Agents');
      await app.clickRole('button', 'Codex', { role: 'navigation', name: 'Agent tools' });
      await app.clickRole('tab', 'More', { role: 'tablist', name: 'Sections of Codex' });
      const rules = { role: 'list', name: 'Approval rules' };
      await app.byRole('listitem', 'npm run lint', rules);
      const limitsLoading = () => app.script<boolean>(`return !!document.querySelector('section[aria-label="Usage limits"] [aria-busy=true]')`);
      assert.equal(await limitsLoading(), true);
      const placeOf = (label: string) => app.script<number>('return document.querySelector(`input[aria-label="${arguments[0]}"]`).getBoundingClientRect().top', label);
      const before = await placeOf('Rule npm run lint enabled');

      // A rule switched off while the limits load.
      await app.clickRole('checkbox', 'Rule cargo test enabled', rules);
      await waitFor('the rule switched off', async () =>
        !(await app.script<boolean>(`return document.querySelector('input[aria-label="Rule cargo test enabled"]').checked`)));
      await app.screenshot(join(BUILD_DIR, 'frontend', 'agents-codex-more-loading.png'));

      // The limits come: the rules have not moved, and the next click still finds its rule.
      writeFileSync(limitsReady, '');
      await waitFor('the limits drawn', async () => !(await limitsLoading()));
      assert.equal(await placeOf('Rule npm run lint enabled'), before);
      await app.clickRole('button', 'Delete rule npm run lint', rules);
      await waitFor('the rule deleted', async () => !(await app.hasRole('listitem', 'npm run lint', rules)));
      assert.equal(await app.hasRole('listitem', 'cargo test', rules), true);
      await app.screenshot(join(BUILD_DIR, 'frontend', 'agents-codex-more.png'));
    });
  } finally {
    rmSync(bin, { recursive: true, force: true });
  }
});
