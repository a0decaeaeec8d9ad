import assert from 'node:assert/strict';
import { test } from 'node:test';

import { applyProgress, checkDraft, draftOf, editEffects, emptyDraft, FolderAsks, modeOctal, parentOf, sortEntries, type FolderState, type HostDraft, type RemoteHost, type SftpEntry, type SftpListing, type TransferProgress } from '../../src/views/remote/model';

test('the host form refuses what the core could not use', () => {
  const ok: HostDraft = { ...emptyDraft(), alias: 'box', hostname: '10.0.0.2', username: 'me', privateKeyPath: '/home/me/.ssh/id_ed25519' };
  const cases: [Partial<HostDraft>, Record<string, string>][] = [
    [{}, {}],
    [{ alias: ' ', hostname: '' }, { alias: 'required', hostname: 'required' }],
    [{ port: '0' }, { port: 'port' }],
    [{ port: '65536' }, { port: 'port' }],
    [{ port: '22x' }, { port: 'port' }],
    // The field's own example: this machine's home.
    [{ privateKeyPath: '~/.ssh/id_ed25519' }, {}],
    [{ privateKeyPath: '.ssh/id' }, { privateKeyPath: 'absolute' }],
    [{ privateKeyPath: '~other/.ssh/id' }, { privateKeyPath: 'absolute' }],
    [{ privateKeyPath: '' }, { privateKeyPath: 'required' }],
    [{ authMethod: 'agent', privateKeyPath: '' }, {}],
    [{ proxyMode: 'url', proxyUrl: '' }, { proxyUrl: 'required' }],
  ];
  for (const [change, errors] of cases) assert.deepEqual(checkDraft({ ...ok, ...change }), errors, JSON.stringify(change));
});

test('an edit starts from the saved host and says what saving it clears, as the core does', () => {
  const h: RemoteHost = {
    id: 'h1', alias: 'box', hostname: '10.0.0.2', port: 2222, username: 'me', auth_method: 'key', private_key_path: '/k/id', known_host_fingerprint: 'SHA256:x',
    remote_claude_path: null, remote_claude_version: null, remote_home_dir: null, detected_tools: null, use_tmux: true, proxy_url: 'http://p:1',
    use_local_proxy: false, tool_paths: null, last_connected_at: null, created_at: '', updated_at: '',
  };
  const d = draftOf(h);
  assert.deepEqual(d, { alias: 'box', hostname: '10.0.0.2', port: '2222', username: 'me', authMethod: 'key', privateKeyPath: '/k/id', proxyMode: 'url', proxyUrl: 'http://p:1' });
  assert.deepEqual(checkDraft(d), {});
  const cases: [string, Partial<HostDraft>, { clearsPin: boolean; reconnects: boolean }][] = [
    ['nothing', {}, { clearsPin: false, reconnects: false }],
    ['the name only', { alias: 'other' }, { clearsPin: false, reconnects: false }],
    ['blanks around the address', { hostname: ' 10.0.0.2 ' }, { clearsPin: false, reconnects: false }],
    ['the address', { hostname: '10.0.0.3' }, { clearsPin: true, reconnects: true }],
    ['the port', { port: '22' }, { clearsPin: true, reconnects: true }],
    ['the user', { username: 'you' }, { clearsPin: false, reconnects: true }],
    ['the key file', { privateKeyPath: '/k/other' }, { clearsPin: false, reconnects: true }],
    ['password instead of the key', { authMethod: 'password' }, { clearsPin: false, reconnects: true }],
  ];
  for (const [what, change, want] of cases) assert.deepEqual(editEffects(h, { ...d, ...change }), want, what);
  assert.equal(draftOf({ ...h, auth_method: 'agent', private_key_path: null, proxy_url: null, use_local_proxy: true }).proxyMode, 'local');
  assert.equal(editEffects({ ...h, auth_method: 'agent', private_key_path: null }, { ...d, authMethod: 'agent', privateKeyPath: '/ignored' }).reconnects, false);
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

test('folder listings: a late answer to an older ask is dropped, a failure keeps the last listing beside its text', async () => {
  const pending = new Map<string, { resolve: (l: SftpListing) => void; reject: (e: unknown) => void }>();
  const list = (hostId: string, path: string) => new Promise<SftpListing>((resolve, reject) => pending.set(`${hostId}:${path}`, { resolve, reject }));
  const answer = (key: string, cwd = key.split(':')[1]) => pending.get(key)!.resolve({ cwd, parent: '/', entries: [] });
  const shown: { value: FolderState | null } = { value: null };
  const asks = new FolderAsks(shown, list, (e) => String(e));
  const at = () => shown.value && [shown.value.hostId, shown.value.asked, shown.value.listing?.cwd ?? null, shown.value.loading, shown.value.error];

  // The home is slow; the user goes to /tmp meanwhile: /tmp stays shown when home answers late.
  const home = asks.open('h1', '~');
  const tmp = asks.open('h1', '/tmp');
  answer('h1:/tmp');
  await tmp;
  answer('h1:~', '/root');
  await home;
  assert.deepEqual(at(), ['h1', '/tmp', '/tmp', false, null]);

  // A refusal is kept with the folder asked for; the last listing stays in view.
  const bad = asks.open('h1', '/nope');
  assert.deepEqual(at(), ['h1', '/nope', '/tmp', true, null]);
  pending.get('h1:/nope')!.reject('读取远程目录失败 /nope: No such file');
  await bad;
  assert.deepEqual(at(), ['h1', '/nope', '/tmp', false, '读取远程目录失败 /nope: No such file']);

  // Another host never shows the first one's files, and a late failure of the first is dropped.
  const again = asks.open('h1', '/nope');
  const other = asks.open('h2', '/srv');
  assert.deepEqual(at(), ['h2', '/srv', null, true, null]);
  pending.get('h1:/nope')!.reject('late');
  await again;
  answer('h2:/srv');
  await other;
  assert.deepEqual(at(), ['h2', '/srv', '/srv', false, null]);
});
