// The Codex area in the real window: the real Codex CLI from npm as the core's app-server, its
// model a loopback Responses stub that asks to run a shell command each turn.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, BUILD_DIR, ensureTools, sharedXvfb, skipReason, waitFor, withApp } from './harness';
import { responsesStub } from './stubs';

const skip = skipReason();
const xvfb = sharedXvfb(skip);

// Codex's own start, its sandbox helper and the stub's round trips: a turn can take a while on a
// machine busy with the rest of the suite.
const TURN_MS = 120000;

function codexConfig(stubUrl: string): string {
  return [
    'model = "stub-chat-model"',
    'model_provider = "stub"',
    'approval_policy = "on-request"',
    'sandbox_mode = "workspace-write"',
    '[model_providers.stub]',
    'name = "stub"',
    `base_url = "${stubUrl}/v1"`,
    'wire_api = "responses"',
    'env_key = "STUB_CHAT_KEY"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
  ].join('\n');
}

// What the conversation shows, entry by entry: its accessible name (none for a plain note), its
// text and how many buttons it offers.
function entries(app: App): Promise<{ label: string | null; text: string; buttons: number }[]> {
  return app.script(
    `return Array.from(document.querySelector('[role=log]')?.children ?? [])
       .map((e) => ({ label: e.getAttribute('aria-label'), text: e.textContent, buttons: e.querySelectorAll('button').length }))`,
  );
}

const completedTurns = async (app: App) => (await entries(app)).filter((e) => e.text === 'turn/completed').length;

test('codex: a turn asks to run a command, "always allow" makes a rule and shows its output, and the rule answers the next turn without a card', { skip: skip ?? false }, async (t) => {
  const tools = ensureTools();
  if (!tools.ok) return t.skip(tools.reason);
  const project = mkdtempSync(join(tmpdir(), 'tarnlex-codex-'));
  writeFileSync(join(project, 'notes.txt'), 'PERIWINKLE\n');
  const stub = await responsesStub(['cat notes.txt']);
  try {
    await withApp(
      xvfb(),
      { toolsOnPath: true, env: { STUB_CHAT_KEY: 'sk-stub-0123456789' } },
      async (app) => {
        try {
          await app.clickRole('tab', 'Codex');
          await app.typeRole('textbox', 'Project folder', `${project}\uE007`);
          await app.clickRole('button', 'New Codex thread');
          await waitFor('the thread to open', () => app.hasRole('listitem', { re: '^tarnlex-codex-' }, { role: 'list', name: 'Codex threads' }), TURN_MS);
          await waitFor('the status line to name the running app-server', async () =>
            (await app.script<string>("return document.querySelector('[aria-label=\"App-server status\"]')?.textContent ?? ''")).includes('App-server running'));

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
        } catch (e) {
          console.error(await app.script<string>('return document.body.innerText').catch(() => ''));
          throw e;
        }
      },
      () => ({ '.codex/config.toml': codexConfig(stub.url) }),
    );
  } finally {
    stub.close();
    rmSync(project, { recursive: true, force: true });
  }
});
