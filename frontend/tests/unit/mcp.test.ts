import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createBridge, type Fetcher } from '../../src/ipc/bridge';
import { events, useBridge } from '../../src/ipc/invoke';
import { created, createToken, endpoint, exposure, followHealth, loadEndpoint, parseScope, type McpEndpointInfo, type McpTokenInfo } from '../../src/views/mcp/store';
import { markedBreaks, visibleKeys, visibleWord } from '../../src/views/mcp/words';

const INFO: McpEndpointInfo = {
  endpointPath: '/d/mcp-rpc.json',
  rpcUrl: 'http://127.0.0.1:47800/mcp-rpc',
  mcpUrl: 'http://127.0.0.1:47800/mcp',
  port: 47800,
  sidecarBin: 'tarnlex-mcp',
  flavor: 'prod',
  instanceId: null,
  serving: true,
  restarts: 0,
  lastError: null,
  probeOkAgeSecs: 3,
  probeFailures: 0,
  lastProbeError: null,
};

// The core's answers by command name; the arguments each call carried.
function fakeCore(answers: Record<string, unknown>, seen: { name: string; args: unknown }[]): Fetcher {
  return async (url, init) => {
    const name = url.replace('ipc://localhost/', '');
    seen.push({ name, args: JSON.parse(String(init.body)) });
    return new Response(JSON.stringify(answers[name] ?? null), { status: 200, headers: { 'Content-Type': 'application/json' } });
  };
}

test('a scope is typed as ids separated by commas or blanks; none left means every workspace', () => {
  assert.deepEqual(parseScope(' local, remote:h1  local '), ['local', 'remote:h1']);
  assert.equal(parseScope(' , '), null);
  assert.equal(parseScope(''), null);
});

test('the exposure says where the endpoint listens and which token gets in on which route', () => {
  const token = (name: string, scope: string[] | null, revoked = false): McpTokenInfo => ({
    id: name, name, scopeWorkspaceIds: scope, ipAllowlist: null, createdAt: '', lastUsedAt: null, revoked,
  });
  const list = [
    token('Cursor', null),
    token('远程主机 devbox', ['remote:devbox']),
    token('mixed', ['remote:devbox', 'local']),
    token('empty', []),
    token('gone', null, true),
  ];
  assert.deepEqual(exposure(INFO, list), {
    address: '127.0.0.1:47800',
    loopbackOnly: true,
    fullAccess: ['Cursor'],
    tunnels: [{ name: '远程主机 devbox', hosts: ['devbox'] }],
    bridgeOnly: [
      { name: 'mixed', workspaces: ['remote:devbox', 'local'] },
      { name: 'empty', workspaces: [] },
    ],
  });
  assert.equal(exposure({ ...INFO, rpcUrl: 'http://0.0.0.0:47800/mcp-rpc' }, []).loopbackOnly, false);
  assert.equal(exposure({ ...INFO, rpcUrl: 'http://[::1]:47800/mcp-rpc' }, []).loopbackOnly, true);
  assert.deepEqual(exposure({ ...INFO, rpcUrl: null }, []), { address: null, loopbackOnly: true, fullAccess: [], tunnels: [], bridgeOnly: [] });
});

test('the health event updates the shown status without asking the core again', async () => {
  const seen: { name: string; args: unknown }[] = [];
  useBridge(createBridge(fakeCore({ mcp_endpoint_info: INFO }, seen)));
  await loadEndpoint();
  followHealth();
  events.receive('mcp-health-changed', { serving: true, probeFailures: 1, lastProbeError: '应答来自实例 #2 而非本实例 默认' }, () => assert.fail());
  assert.equal(endpoint.value?.probeFailures, 1);
  assert.equal(endpoint.value?.lastProbeError, '应答来自实例 #2 而非本实例 默认');
  assert.equal(endpoint.value?.rpcUrl, INFO.rpcUrl, 'the address stays');
  events.receive('mcp-health-changed', { serving: true, probeFailures: 0, lastProbeError: null }, () => assert.fail());
  assert.equal(endpoint.value?.probeFailures, 0);
  assert.equal(seen.filter((s) => s.name === 'mcp_endpoint_info').length, 1);
});

test('a created token is kept to be shown once and the list is read again', async () => {
  const seen: { name: string; args: unknown }[] = [];
  const token = { id: 'i', name: 'ci', scopeWorkspaceIds: ['local'], ipAllowlist: null, createdAt: 'now', lastUsedAt: null, revoked: false, token: 'x'.repeat(43) };
  useBridge(createBridge(fakeCore({ create_mcp_token: token, list_mcp_tokens: [] }, seen)));
  await createToken('ci', 'local');
  assert.deepEqual(seen[0], { name: 'create_mcp_token', args: { name: 'ci', scopeWorkspaceIds: ['local'] } });
  assert.equal(seen[1].name, 'list_mcp_tokens');
  assert.equal(created.value?.token, token.token);
});

test('a launch word shows every character a blank could hide', () => {
  const cases: [string, string][] = [
    ['--model', '--model'],
    ['--verbose\v--yolo', '--verbose\\u{000b}--yolo'],
    ['--verbose\u00a0--yolo', '--verbose\\u{00a0}--yolo'],
    ['a\u2028b\u3000c', 'a\\u{2028}b\\u{3000}c'],
    ['\ufeff-y', '\\u{feff}-y'],
    ['x y', 'x\\u{0020}y'],
    ['😀', '\\u{1f600}'],
  ];
  for (const [word, shown] of cases) assert.equal(visibleWord(word), shown, JSON.stringify(word));
});

test('typed keys show their controls by code and their text as it reads', () => {
  assert.equal(visibleKeys('y'), 'y');
  assert.equal(visibleKeys('fix the 日志\r'), 'fix the 日志\\u{000d}');
  assert.equal(visibleKeys('\x1b[201~\u2028go'), '\\u{001b}[201~\\u{2028}go');
});

test('a snippet shows each line break where it stands and its escapes by code', () => {
  assert.equal(markedBreaks('one\ntwo'), 'one⏎\ntwo');
  assert.equal(markedBreaks('rm -rf ~\r'), 'rm -rf ~␍\n');
  assert.equal(markedBreaks('a\r\nb\x1b[201~c\x00'), 'a␍⏎\nb\\u{001b}[201~c\\u{0000}');
});
