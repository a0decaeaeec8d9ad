import assert from 'node:assert/strict';
import { test } from 'node:test';

import type { CommandName } from '../../src/ipc/commands.gen';
import { gitCall, hostOf } from '../../src/views/git/on-host';

test('git calls go to this machine, or to the host with the twin command', () => {
  const args = { projectPath: '/srv/app', paths: ['a b'] };
  const cases: [CommandName, string, ReturnType<typeof gitCall>][] = [
    ['git_stage_files', 'local', ['git_stage_files', args]],
    // "remote:" without a host is this machine.
    ['git_stage_files', 'remote:', ['git_stage_files', args]],
    ['git_stage_files', 'remote:box-1', ['remote_git_stage', { hostId: 'box-1', ...args }]],
    ['git_checkout_branch', 'remote:box-1', ['remote_git_checkout', { hostId: 'box-1', ...args }]],
    ['list_git_branches', 'remote:box-1', ['remote_git_branches', { hostId: 'box-1', ...args }]],
    ['git_discard_files', 'remote:box-1', ['remote_git_discard', { hostId: 'box-1', ...args }]],
    ['git_commit_files', 'remote:box-1', ['remote_git_commit_files', { hostId: 'box-1', ...args }]],
    ['git_set_branch_upstream', 'remote:box-1', ['remote_git_set_branch_upstream', { hostId: 'box-1', ...args }]],
    // No twin on hosts: refused rather than run on this machine.
    ['git_get_project_trust', 'remote:box-1', null],
    ['git_generate_commit_message', 'remote:box-1', null],
  ];
  for (const [command, ws, want] of cases) assert.deepEqual(gitCall(command, args, ws), want, `${command} on ${ws}`);
  assert.deepEqual(['local', 'remote:', 'remote:h', 'remote:a:b'].map(hostOf), [null, null, 'h', 'a:b']);
});

