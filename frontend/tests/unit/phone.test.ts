import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addressUrl, parsePort, phoneUrl, reachableAt, reachOf, withRow, type AuditRow, type LocalAddressEntry, type RemoteStatus } from '../../src/views/phone/store';

test('phone: a port is 0 to 65535 written in digits', () => {
  for (const [text, port] of [['8765', 8765], [' 0 ', 0], ['65535', 65535], ['65536', null], ['-1', null], ['80a', null], ['', null], ['123456', null]] as const)
    assert.equal(parsePort(text), port, text);
});

test('phone: the address a phone types is one it can open', () => {
  // As the core answers a running gateway: the host as typed, the address it bound and who reaches that.
  const running = (host: string, bound: string, scope: RemoteStatus['scope'], base = ''): RemoteStatus => ({
    running: true,
    port: 0,
    host,
    base_path: base,
    token: null,
    bound_address: bound,
    scope,
  });
  const entry = (ip: string, scope: LocalAddressEntry['scope'] = 'private'): LocalAddressEntry => ({ interface: 'eth0', ip, family: ip.includes(':') ? 'ipv6' : 'ipv4', scope, label: '' });
  const lan = [entry('192.168.1.20'), entry('fd00::5'), entry('8.8.4.4', 'public')];
  const stopped: RemoteStatus = { running: false, port: null, host: null, base_path: null, token: null };
  // All addresses: never loopback, the machine's own addresses instead (IPv4 ones for 0.0.0.0).
  assert.equal(phoneUrl(running('0.0.0.0', '0.0.0.0', 'all_interfaces', '/phone'), 40000, '', lan), 'http://192.168.1.20:40000/phone');
  assert.deepEqual(reachableAt(running('0', '0.0.0.0', 'all_interfaces'), 40000, lan).map((a) => a.ip), ['192.168.1.20', '8.8.4.4']);
  assert.deepEqual(reachableAt(running('[::]', '::', 'all_interfaces'), 40000, lan).map((a) => a.ip), ['192.168.1.20', 'fd00::5', '8.8.4.4']);
  assert.equal(phoneUrl(running('0.0.0.0', '0.0.0.0', 'all_interfaces'), 40000, '', []), null);
  // Loopback, however it is written: no phone can open it, unless a tunnel's public address is given.
  for (const host of ['127.0.0.1', '127.1', '0x7f000001', 'LOCALHOST'])
    assert.equal(phoneUrl(running(host, '127.0.0.1', 'loopback'), 8765, '', lan), null, host);
  assert.equal(phoneUrl(running('127.1', '127.0.0.1', 'loopback'), 8765, ' https://tunnel.example/x// ', lan), 'https://tunnel.example/x');
  // One address: that one, as bound.
  assert.equal(phoneUrl(running('192.168.1.5', '192.168.1.5', 'private'), 8765, '', lan), 'http://192.168.1.5:8765');
  assert.deepEqual(reachableAt(running('192.168.001.020', '192.168.1.20', 'private'), 8765, lan), [lan[0]]);
  assert.equal(phoneUrl(running('[fe80::1]', 'fe80::1', 'private'), 8765, '', lan), 'http://[fe80::1]:8765');
  assert.equal(reachableAt(running('203.0.113.9', '203.0.113.9', 'public'), 8765, lan)[0].scope, 'public');
  assert.equal(phoneUrl(stopped, null, '', lan), null);
  // The reach is the core's judgement of the bound address, never the typed host's text.
  for (const [host, bound, scope, reach] of [
    ['0', '0.0.0.0', 'all_interfaces', 'network'],
    ['[::]', '::', 'all_interfaces', 'network'],
    ['127.1', '127.0.0.1', 'loopback', 'thisComputer'],
    ['[::1]', '::1', 'loopback', 'thisComputer'],
    ['LOCALHOST', '127.0.0.1', 'loopback', 'thisComputer'],
    ['0x7f000001', '127.0.0.1', 'loopback', 'thisComputer'],
    ['10.0.0.2', '10.0.0.2', 'private', 'oneAddress'],
    ['8.8.4.4', '8.8.4.4', 'public', 'oneAddress'],
  ] as const)
    assert.equal(reachOf(running(host, bound, scope)), reach, host);
  assert.equal(reachOf(stopped), 'nobody');
});

test('phone: a live audit row goes first once, the list keeps its size', () => {
  const row = (id: number): AuditRow => ({ id, ts: '', ip: '::1', action: 'x', target: null, status: 'ok', detail: null, device_id: null });
  const full = Array.from({ length: 100 }, (_, i) => row(100 - i));
  const next = withRow(full, row(101));
  assert.equal(next.length, 100);
  assert.deepEqual([next[0].id, next[99].id], [101, 2]);
  assert.deepEqual(withRow([row(2), row(1)], row(2)).map((r) => r.id), [2, 1]);
});

test('phone: a picked address becomes the public URL with the port and base path', () => {
  for (const [ip, port, base, url] of [
    ['192.168.1.20', 8765, '', 'http://192.168.1.20:8765'],
    ['10.0.0.5', 40000, '/phone', 'http://10.0.0.5:40000/phone'],
    ['10.0.0.5', 40000, ' phone/ ', 'http://10.0.0.5:40000/phone'],
    ['2001:db8::1', 8765, '/a/b//', 'http://[2001:db8::1]:8765/a/b'],
  ] as const)
    assert.equal(addressUrl(ip, port, base), url, `${ip} ${base}`);
});
