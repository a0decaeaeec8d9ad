import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createBridge, type Fetcher } from '../../src/ipc/bridge';
import { useBridge } from '../../src/ipc/invoke';
import type { ToolFound } from '../../src/views/remote/model';
import { hostDetecting, hostTools, loadHostTools, rowsOnHost, savedDetection } from '../../src/views/tools/host-tools';
import type { ToolRow } from '../../src/views/tools/store';

const row = (id: string, executable: string, here: Partial<ToolRow> = {}): ToolRow => ({
  id, name: id, version: '9.9.9', installed: true, executable, customPath: `/custom/${executable}`, enabled: true,
  models: [], defaultModel: '', installHint: '', resumable: true, spawnModes: ['new'], ...here,
});
const found = (tool: string, installed: boolean, path: string | null = null, version: string | null = null): ToolFound => ({ tool, installed, path, version, source: null });

test("a host's rows say what the host has, whatever this machine has", () => {
  const local = [row('claude-code', 'claude'), row('codex', 'codex'), row('gemini', 'gemini', { installed: false, version: null, customPath: null, enabled: false })];
  const cases: { what: string; found: ToolFound[]; expect: Pick<ToolRow, 'installed' | 'version' | 'executable' | 'customPath'>[] }[] = [
    {
      what: 'nothing found there: every tool missing, no path chosen here',
      found: [],
      expect: [
        { installed: false, version: null, executable: 'claude', customPath: null },
        { installed: false, version: null, executable: 'codex', customPath: null },
        { installed: false, version: null, executable: 'gemini', customPath: null },
      ],
    },
    {
      what: "the host's paths and versions; one that runs without a version is installed; one found missing stays missing",
      found: [found('gemini', true, '/srv/bin/gemini', '0.3.0'), found('claude', true, '/srv/bin/claude', null), found('codex', false, null, null), found('git', true, '/usr/bin/git', '2.39')],
      expect: [
        { installed: true, version: 'installed', executable: '/srv/bin/claude', customPath: null },
        { installed: false, version: null, executable: 'codex', customPath: null },
        { installed: true, version: '0.3.0', executable: '/srv/bin/gemini', customPath: null },
      ],
    },
  ];
  for (const c of cases) {
    const rows = rowsOnHost(local, c.found);
    assert.deepEqual(rows.map(({ installed, version, executable, customPath }) => ({ installed, version, executable, customPath })), c.expect, c.what);
    // What is the tool's own, wherever it runs, stays.
    assert.deepEqual(rows.map((r) => [r.id, r.name, r.enabled]), local.map((r) => [r.id, r.name, r.enabled]), c.what);
  }
});

test('a saved detection is used only when it reads as one', () => {
  const cases: [string | null, ToolFound[] | null][] = [
    [null, null],
    ['', null],
    ['not json', null],
    ['{"tool":"claude","installed":true}', null],
    ['[{"tool":"claude"}]', null],
    ['[{"tool":"claude","installed":"yes"}]', null],
    ['[null]', null],
    ['[]', []],
    ['[{"tool":"claude","installed":true,"path":"/b/claude","version":"2.1.0","source":"login-shell"}]', [{ tool: 'claude', installed: true, path: '/b/claude', version: '2.1.0', source: 'login-shell' }]],
  ];
  for (const [text, expect] of cases) assert.deepEqual(savedDetection(text), expect, String(text));
});

// Answers by command name; a command named in `refused` is refused with the core's text.
function fakeCore(answers: Record<string, unknown>, seen: string[], refused: string[] = []): Fetcher {
  return async (url) => {
    const name = url.replace('ipc://localhost/', '');
    seen.push(name);
    if (refused.includes(name)) return new Response(JSON.stringify('远程主机未连接'), { status: 500, headers: { 'Content-Type': 'application/json' } });
    return new Response(JSON.stringify(answers[name] ?? null), { status: 200, headers: { 'Content-Type': 'application/json' } });
  };
}

test("a host's tools come from what the page knows, else the host's saved detection, else the host; a fresh ask goes to the host", async () => {
  const saved = [found('claude', true, '/saved/claude', '1.0.0')];
  const detected = [found('claude', true, '/now/claude', '2.0.0')];
  const cases: { what: string; known: boolean; savedText: string | null; fresh: boolean; asks: string[]; result: ToolFound[] }[] = [
    { what: 'saved with the host', known: false, savedText: JSON.stringify(saved), fresh: false, asks: ['get_remote_host'], result: saved },
    { what: 'nothing saved', known: false, savedText: null, fresh: false, asks: ['get_remote_host', 'detect_remote_tools'], result: detected },
    { what: 'a saved text that is no detection', known: false, savedText: '{}', fresh: false, asks: ['get_remote_host', 'detect_remote_tools'], result: detected },
    { what: 'known to the page', known: true, savedText: null, fresh: false, asks: [], result: saved },
    { what: 'asked fresh though known', known: true, savedText: JSON.stringify(saved), fresh: true, asks: ['detect_remote_tools'], result: detected },
  ];
  for (const c of cases) {
    const seen: string[] = [];
    hostTools.value = c.known ? { h1: saved } : {};
    useBridge(createBridge(fakeCore({ get_remote_host: { id: 'h1', detected_tools: c.savedText }, detect_remote_tools: detected }, seen)));
    assert.deepEqual(await loadHostTools('h1', c.fresh), c.result, c.what);
    assert.deepEqual(seen, c.asks, c.what);
    assert.deepEqual(hostTools.value.h1, c.result, c.what);
    assert.equal(hostDetecting.value.size, 0, c.what);
  }
});

test("a detection the host cannot answer is thrown, and what the page knew of the host stays", async () => {
  const known = [found('claude', true, '/known/claude', '1.0.0')];
  for (const start of [{}, { h1: known }] as Record<string, ToolFound[]>[]) {
    const seen: string[] = [];
    hostTools.value = start;
    useBridge(createBridge(fakeCore({ get_remote_host: { id: 'h1', detected_tools: null } }, seen, ['detect_remote_tools'])));
    await assert.rejects(loadHostTools('h1', 'h1' in start), /远程主机未连接/);
    assert.deepEqual(hostTools.value, start);
    assert.equal(hostDetecting.value.size, 0);
  }
});
