import assert from 'node:assert/strict';
import { test } from 'node:test';

const kept = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => kept.set(k, v), removeItem: (k: string) => kept.delete(k) },
});

test('each workspace keeps its own project folder, and ~ is that workspace\'s home', async () => {
  const { workspace } = await import('../../src/app/workspace');
  const { homeDir } = await import('../../src/kit/folder');
  const { hosts } = await import('../../src/views/remote/store');
  const { projectPath, setProjectPath } = await import('../../src/views/terminals/project');
  homeDir.value = '/home/me';
  hosts.value = [{ id: 'h1', remote_home_dir: '/home/far' } as (typeof hosts.value)[number], { id: 'h2', remote_home_dir: null } as (typeof hosts.value)[number]];

  setProjectPath('~/lproj');
  assert.equal(projectPath.value, '/home/me/lproj');
  workspace.value = 'remote:h1';
  assert.equal(projectPath.value, '', 'a host starts without this machine\'s folder');
  setProjectPath('~/rproj');
  assert.equal(projectPath.value, '/home/far/rproj');
  workspace.value = 'remote:h2';
  setProjectPath('~/rproj');
  assert.equal(projectPath.value, '~/rproj', 'a host whose home is not known yet keeps the text');
  workspace.value = 'local';
  assert.equal(projectPath.value, '/home/me/lproj', 'this machine\'s folder is back');
  workspace.value = 'remote:h1';
  assert.equal(projectPath.value, '/home/far/rproj');
  assert.equal(kept.get('tarnlex.projectPath'), '/home/me/lproj');
  assert.equal(kept.get('tarnlex.projectPath.remote:h1'), '/home/far/rproj');
});
