import assert from 'node:assert/strict';
import { test } from 'node:test';

import { draftOf, hookRows, hooksOf, KEPT_SECRET, maskKey, moved, orderRows, recordRows, specOf, withoutKeys, type HookProblem, type HookRow, type McpDraft } from '../../src/views/agents/model';
import { settingProblem } from '../../src/views/agents/settings-check';
import { AGENT_TOOLS, type ApiSetting, type McpServer, type StoredProfile } from '../../src/views/agents/tools';
import { createBridge, type Fetcher } from '../../src/ipc/bridge';
import { useBridge } from '../../src/ipc/invoke';

const KEY = 'sk-ant-api03-abcdefghijklmnopWXYZ';

test('a key never leaves the store whole: lists lose it and the sealed login, masks show at most its last four', () => {
  const stored: StoredProfile = {
    id: 'p1', name: 'Work', provider: 'anthropic', api_key: KEY, base_url: 'http://127.0.0.1:1', is_active: true, tool_id: 'claude-code',
    model: '', use_proxy: false, key_auth_type: 'api_key', auth_type: 'oauth', oauth_payload: 'sealed-login-blob', workspace_id: 'local',
    created_at: '', updated_at: '',
  };
  const [shown] = withoutKeys([stored]);
  assert.ok(!JSON.stringify(shown).includes(KEY.slice(0, 12)));
  assert.ok(!JSON.stringify(shown).includes('sealed-login-blob'));
  assert.equal(shown.name, 'Work');
  assert.equal(shown.masked, '••••••••WXYZ');
  assert.equal(maskKey('short-key'), '••••••••');
  assert.equal(maskKey(''), '');
});

test('status records become rows with nested paths, and values under secret names are masked', () => {
  const rows = recordRows({ mode: 'api_key', has_oauth: false, env: { ANTHROPIC_AUTH_TOKEN: KEY, ANTHROPIC_BASE_URL: 'http://x' }, key_auth_type: 'auto', scopes: ['a', 'b'], expires: null });
  const byName = Object.fromEntries(rows.map((r) => [r.name, r.value]));
  assert.equal(byName['env.ANTHROPIC_AUTH_TOKEN'], '••••••••WXYZ');
  assert.equal(byName['env.ANTHROPIC_BASE_URL'], 'http://x');
  assert.equal(byName.key_auth_type, 'auto', 'a name about the kind of key holds no secret');
  assert.equal(byName.mode, 'api_key');
  assert.equal(byName.has_oauth, 'false');
  assert.equal(byName.scopes, 'a, b');
  assert.equal(byName.expires, '—');
});

const blank = (over: Partial<McpDraft>): McpDraft => ({ ...draftOf(null, 'user'), ...over });

test('the MCP form becomes the core arguments, or names what is wrong', () => {
  const cases: [string, Partial<McpDraft>, unknown][] = [
    ['stdio with args per line and env', { name: ' files ', command: 'npx', args: '-y\n@scope/server dir with space\n', env: 'A=1\n\nB = two=2' }, { kind: 'stdio', command: 'npx', args: ['-y', '@scope/server dir with space'], env: { A: '1', B: 'two=2' } }],
    ['no name', { command: 'x' }, 'name'],
    ['no command', { name: 'a' }, 'command'],
    ['bad env line', { name: 'a', command: 'x', env: 'JUSTTEXT' }, { env: 'JUSTTEXT' }],
    ['http with headers', { name: 'web', type: 'http', url: 'https://h/mcp', headers: 'X-Team: core' }, { kind: 'remote', serverType: 'http', url: 'https://h/mcp', headers: { 'X-Team': 'core' } }],
    ['no scheme', { name: 'web', type: 'sse', url: 'h/mcp' }, 'url'],
  ];
  for (const [what, over, want] of cases) assert.deepEqual(specOf(blank(over)), want, what);
});

test('editing a server shows its secret values masked and keeps them unless replaced', () => {
  const stored: McpServer = { name: 's', command: 'run', args: ['a b'], env: { API_TOKEN: 'tok-secret', MODE: 'fast' }, disabled: false, type: 'stdio', url: '', headers: {} };
  const d = draftOf(stored, 'user');
  assert.ok(!d.env.includes('tok-secret'));
  assert.equal(d.env, `API_TOKEN=${KEPT_SECRET}\nMODE=fast`);
  assert.equal(d.args, 'a b');
  assert.deepEqual(specOf(d, stored), { kind: 'stdio', command: 'run', args: ['a b'], env: { API_TOKEN: 'tok-secret', MODE: 'fast' } });
  assert.deepEqual(specOf({ ...d, env: 'API_TOKEN=new' }, stored), { kind: 'stdio', command: 'run', args: ['a b'], env: { API_TOKEN: 'new' } });
});

test('the rotation order: profiles by their place, unseen ones last as listed; a move keeps every profile once', () => {
  const p = (id: string) => ({
    id, name: id, provider: '', base_url: '', is_active: false, tool_id: 'claude-code', model: '', use_proxy: false, key_auth_type: 'api_key',
    auth_type: 'api_key', workspace_id: 'local', created_at: '', updated_at: '', masked: '',
  });
  const meta = (id: string, order: number) => ({ profile_id: id, rotation_order: order, rotation_enrolled: true, state: 'available', cooled_until: null, last_error: null, last_used_at: null });
  const rows = orderRows([p('a'), p('b'), p('c'), p('d')], [meta('c', 0), meta('a', 1)]);
  assert.deepEqual(rows.map((r) => r.profile.id), ['c', 'a', 'b', 'd']);
  assert.equal(rows[2].meta, null);
  const cases: [number, number, string][] = [
    [0, 2, 'bcad'],
    [3, 0, 'dabc'],
    [1, 1, 'abcd'],
    [0, 9, 'bcda'],
  ];
  for (const [from, to, want] of cases) assert.equal(moved([...'abcd'], from, to).join(''), want, `${from} → ${to}`);
});

test('hooks round-trip through the rows; other hook types stay, wrong rows are named', () => {
  const guard = { type: 'command', command: 'node "/h/.claude/hooks/guard.cjs"', timeout: 130000 };
  const prompt = { type: 'prompt', prompt: 'be careful' };
  const hooks = {
    PreToolUse: [{ matcher: 'Bash|PowerShell', hooks: [guard] }, { matcher: 'Edit', hooks: [prompt, { type: 'command', command: 'lint' }] }],
    Stop: [{ hooks: [{ type: 'command', command: 'notify-send done' }] }],
  };
  const { rows, kept } = hookRows(hooks);
  assert.deepEqual(rows, [
    { event: 'PreToolUse', matcher: 'Bash|PowerShell', command: guard.command, timeout: '130000' },
    { event: 'PreToolUse', matcher: 'Edit', command: 'lint', timeout: '' },
    { event: 'Stop', matcher: '', command: 'notify-send done', timeout: '' },
  ]);
  assert.deepEqual(hooksOf(rows, kept), {
    PreToolUse: [{ matcher: 'Edit', hooks: [prompt] }, { matcher: 'Bash|PowerShell', hooks: [guard] }, { matcher: 'Edit', hooks: [{ type: 'command', command: 'lint' }] }],
    Stop: [{ hooks: [{ type: 'command', command: 'notify-send done' }] }],
  });
  const bad: [Partial<HookRow>, HookProblem['what']][] = [
    [{ event: 'OnTuesday' }, 'event'],
    [{ command: '  ' }, 'command'],
    [{ timeout: '1.5' }, 'timeout'],
  ];
  for (const [over, what] of bad) assert.deepEqual(hooksOf([rows[0], { ...rows[2], ...over }], {}), { row: 1, what });
  assert.deepEqual(hookRows('not hooks'), { rows: [], kept: {} });
});

test('the API settings form refuses what no tool could use and takes what one can', () => {
  const cases: [ApiSetting, string, string | null][] = [
    ['baseUrl', '', null],
    ['baseUrl', 'https://api.example.com/v1', null],
    ['baseUrl', ' http://127.0.0.1:11434/v1 ', null],
    ['baseUrl', 'api.example.com/v1', 'agents.settings.badUrl'],
    ['baseUrl', 'ftp://example.com', 'agents.settings.badUrl'],
    ['baseUrl', 'http://', 'agents.settings.badUrl'],
    ['provider', '', null],
    ['provider', 'OpenAI', null],
    ['provider', 'my-gw_2.x', null],
    ['provider', 'my gateway', 'agents.settings.badProvider'],
    ['provider', 'a"]\n[x', 'agents.settings.badProvider'],
    ['model', 'kimi-for-coding[1m]', null],
    ['model', ' glm-5 ', null],
    ['model', 'gpt 5', 'agents.settings.badModel'],
  ];
  for (const [field, value, want] of cases) assert.equal(settingProblem(field, value), want, `${field} ${JSON.stringify(value)}`);
});

// The core by command name, every call recorded.
function fakeCore(answers: Record<string, unknown>): { name: string; args: Record<string, unknown> }[] {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const fetcher: Fetcher = async (url, init) => {
    const name = decodeURIComponent(url.replace('ipc://localhost/', ''));
    calls.push({ name, args: JSON.parse(String(init.body)) });
    return new Response(JSON.stringify(answers[name] ?? null), { status: 200, headers: { 'Content-Type': 'application/json' } });
  };
  useBridge(createBridge(fetcher));
  return calls;
}

test('the API settings reach the form without the key; a key left empty keeps the stored one in each tool\'s way', async () => {
  const cases: { tool: string; answer: Record<string, string>; shown: object; sent: object }[] = [
    // Codex drops requires_openai_auth for an empty key, so the stored key is sent back.
    {
      tool: 'codex',
      answer: { base_url: 'https://h/v1', api_key: KEY, model: 'm', model_provider: 'gw' },
      shown: { provider: 'gw', baseUrl: 'https://h/v1', model: 'm', hasKey: true },
      sent: { apiConfig: { base_url: 'https://h/v1', api_key: KEY, model: 'm', model_provider: 'gw' } },
    },
    // Gemini CLI's writer stores no key: an empty one leaves the sign-in mode alone.
    { tool: 'gemini', answer: { api_key: KEY, model: 'gemini-2.5-pro' }, shown: { provider: '', baseUrl: '', model: 'gemini-2.5-pro', hasKey: true }, sent: { apiConfig: { api_key: '', model: 'gemini-2.5-pro' } } },
    // OpenCode keeps its token when none is given.
    {
      tool: 'opencode',
      answer: { provider: 'anthropic', api_key: '', base_url: '', model: '' },
      shown: { provider: 'anthropic', baseUrl: '', model: '', hasKey: false },
      sent: { apiConfig: { provider: 'anthropic', api_key: '', base_url: '', model: '' } },
    },
  ];
  for (const c of cases) {
    const calls = fakeCore({ [`get_${c.tool}_api_config`]: c.answer });
    const settings = AGENT_TOOLS.find((t) => t.id === c.tool)!.settings!;
    const shown = await settings.read();
    assert.deepEqual(shown, c.shown, c.tool);
    assert.ok(!JSON.stringify(shown).includes(KEY), `${c.tool}: the key reached the form`);
    await settings.write({ provider: shown.provider, baseUrl: shown.baseUrl, model: shown.model, apiKey: '' });
    assert.deepEqual(calls.at(-1), { name: `set_${c.tool}_api_config`, args: c.sent }, c.tool);
  }
});
