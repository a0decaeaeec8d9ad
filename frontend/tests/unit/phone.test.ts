import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addressUrl, parsePort, phoneUrl, withRow, type AuditRow, type RemoteStatus } from '../../src/views/phone/store';

test('phone: a port is 0 to 65535 written in digits', () => {
  for (const [text, port] of [['8765', 8765], [' 0 ', 0], ['65535', 65535], ['65536', null], ['-1', null], ['80a', null], ['', null], ['123456', null]] as const)
    assert.equal(parsePort(text), port, text);
});

test('phone: the address a phone types', () => {
  const running = (host: string, base = ''): RemoteStatus => ({ running: true, port: 0, host, base_path: base, token: null });
  assert.equal(phoneUrl(running('0.0.0.0', '/phone'), 40000, ''), 'http://127.0.0.1:40000/phone');
  assert.equal(phoneUrl(running('::'), 40000, ''), 'http://127.0.0.1:40000');
  assert.equal(phoneUrl(running('192.168.1.5'), 8765, ''), 'http://192.168.1.5:8765');
  assert.equal(phoneUrl(running('fe80::1'), 8765, ''), 'http://[fe80::1]:8765');
  assert.equal(phoneUrl(running('0.0.0.0'), 8765, ' https://tunnel.example/x// '), 'https://tunnel.example/x');
  assert.equal(phoneUrl({ running: false, port: null, host: null, base_path: null, token: null }, null, ''), null);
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
