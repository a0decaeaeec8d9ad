import assert from 'node:assert/strict';
import { test } from 'node:test';

import { applyProgress, checkDraft, emptyDraft, modeOctal, parentOf, sortEntries, type HostDraft, type SftpEntry, type TransferProgress } from '../../src/views/remote/model';

test('the host form refuses what the core could not use', () => {
  const ok: HostDraft = { ...emptyDraft(), alias: 'box', hostname: '10.0.0.2', username: 'me', privateKeyPath: '/home/me/.ssh/id_ed25519' };
  const cases: [Partial<HostDraft>, Record<string, string>][] = [
    [{}, {}],
    [{ alias: ' ', hostname: '' }, { alias: 'required', hostname: 'required' }],
    [{ port: '0' }, { port: 'port' }],
    [{ port: '65536' }, { port: 'port' }],
    [{ port: '22x' }, { port: 'port' }],
    [{ privateKeyPath: '~/.ssh/id' }, { privateKeyPath: 'absolute' }],
    [{ privateKeyPath: '' }, { privateKeyPath: 'required' }],
    [{ authMethod: 'agent', privateKeyPath: '' }, {}],
    [{ proxyMode: 'url', proxyUrl: '' }, { proxyUrl: 'required' }],
  ];
  for (const [change, errors] of cases) assert.deepEqual(checkDraft({ ...ok, ...change }), errors, JSON.stringify(change));
});

test('paths, modes, the listing order and the transfers by id', () => {
  assert.deepEqual(['/a/b/c.txt', '/a/', '/a', '/'].map(parentOf), ['/a/b', '/', '/', '/']);
  assert.deepEqual(['drwxr-xr-x', '-rw-r-----', '-rwsr-xr-x', 'bogus', null].map(modeOctal), ['755', '640', '755', '', '']);
  const e = (name: string, isDir: boolean): SftpEntry => ({ name, path: `/${name}`, isDir, isSymlink: false, size: 0, mtime: null, permissions: null });
  assert.deepEqual(sortEntries([e('b10', false), e('z', true), e('b9', false), e('a', true)]).map((x) => x.name), ['a', 'z', 'b9', 'b10']);
  const p = (id: number, status: TransferProgress['status'], transferred: number): TransferProgress => ({ id, kind: 'upload', name: `f${id}`, transferred, total: 10, status, error: null, target: '' });
  let list: TransferProgress[] = [];
  for (const ev of [p(1, 'running', 0), p(2, 'running', 5), p(1, 'running', 5), p(1, 'done', 10)]) list = applyProgress(list, ev);
  assert.deepEqual(list.map((x) => [x.id, x.status, x.transferred]), [[1, 'done', 10], [2, 'running', 5]]);
});
