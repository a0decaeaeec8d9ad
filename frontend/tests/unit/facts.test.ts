import assert from 'node:assert/strict';
import { test } from 'node:test';

import { langOverride, type Lang } from '../../src/i18n';
import type { Fact } from '../../src/kit/Facts';
import {
  antigravityAccountFacts,
  antigravityAuthFacts,
  claudeAccountFacts,
  claudeAuthFacts,
  claudeLoginFacts,
  codexAccountFacts,
  codexAuthFacts,
  codexLoginFacts,
  geminiAuthFacts,
  grokAccountFacts,
  grokAuthFacts,
  handoverLoginFacts,
  kimiAccountFacts,
  kimiAuthFacts,
  openCodeAuthFacts,
  piAuthFacts,
  piLoginFacts,
  statusLineFacts,
} from '../../src/views/agents/facts';
import { partLabel, syncCountFacts, webdavInfoFacts } from '../../src/views/sync/facts';

function inLang<T>(lang: Lang, body: () => T): T {
  langOverride.value = lang;
  try {
    return body();
  } finally {
    langOverride.value = '';
  }
}

const read = (facts: Fact[]) => facts.map((f) => `${f.label}: ${String(f.value)}`);

const preview = { settings_count: 42, api_profiles_count: 1, snippets_count: 0, sessions_count: 3, memories_count: 2, has_claude_config: true, has_claude_settings: false, has_claude_credentials: false };
const imported = { settings_count: 4, api_profiles_count: 1, snippets_count: 0, sessions_count: 0, memories_count: 0, claude_config_restored: false, claude_settings_restored: true, claude_credentials_restored: false };
const statusLine = {
  mode: 'none',
  enabled: false,
  command: null,
  script_deployed: false,
  script_path: '/home/p/.claude/extensions/statusline.js',
  settings_path: '/home/p/.claude/settings.json',
  bundled_version: '3',
  deployed_version: null,
  drift_detected: false,
  user_managed: false,
  update_available: true,
  command_path_managed: true,
};
const oauth = { hasOAuth: true, hasApiKey: false, currentBaseUrl: null, mode: 'oauth' };
const webdav = { device_name: 'laptop', exported_at: '2026-12-28T19:00:00Z', app_version: '1.4.0', is_encrypted: true };
const codex = { mode: 'oauth', hasValidAuth: true, authFileExists: true, authFilePath: '/home/p/.codex/auth.json', envApiKeyConflict: false };
const gemini = { mode: 'env_api_key', hasOAuth: false, hasApiKey: true, hasEnvApiKey: true, hasProfileApiKey: false, activeProfileName: null };
const opencode = { mode: 'api_key', hasApiKey: true, hasEnvApiKey: false, hasProfileApiKey: true, activeProfileName: 'Work', activeProvider: 'anthropic' };
const kimi = { mode: 'none', hasValidAuth: false, hasOauthCredentials: false, credentialsDir: '/home/p/.kimi/credentials', hasApiKey: false, configPath: '/home/p/.kimi/config.toml', defaultModel: '', modelAliases: [], needsDefaultModel: true, oauthProviderConfigured: false };
const grok = { mode: 'custom_model', hasValidAuth: true, authFileExists: false, authFilePath: '/home/p/.grok/auth.json', hasCustomModel: true, hasEnvApiKey: false };
const antigravity = { mode: 'oauth', hasCredential: true, expiresAt: '2027-01-01T00:00:00Z', authMode: 'google', expired: false };
const pi = { credentials: [{ provider: 'anthropic', authType: 'oauth' }, { provider: 'openai', authType: 'api_key' }], authPath: '/home/p/.pi/agent/auth.json' };
const claudeAccount = { email: 'p@example.com', plan: 'max', expiresAt: null };
const codexAccount = { email: 'p@example.com', plan: 'plus', name: 'P', accountId: 'acc-1', expiresAt: 1798761600000 };
const kimiAccount = { userId: 'u1', nickname: 'P', phone: '', levelName: 'Pro', region: 'cn' };
const grokAccount = { email: 'p@example.com', expiresAt: '2027-01-01', authMode: 'oauth' };
const antigravityAccount = { email: null, expiresAt: null, authMode: null, expired: true };
const claudeLogin = { claudeConfigDir: '/home/p/.claude-login', silentImported: true };
const codexLogin = { codexHomeLabel: '/home/p/.codex', silentImported: false, hadPrevious: true };
const handover = { silentImported: false, hadPrevious: false };

// Every record the page shows from these answers: no key of the record (those that are no word of
// their own: "has_claude_config", "hasOAuth") reaches the screen.
const cases: { name: string; facts: () => Fact[]; keys: string[] }[] = [
  { name: 'sync preview', facts: () => syncCountFacts(preview), keys: Object.keys(preview) },
  { name: 'sync import', facts: () => syncCountFacts(imported), keys: Object.keys(imported) },
  { name: 'status line', facts: () => statusLineFacts(statusLine), keys: Object.keys(statusLine).concat(['builtin', 'third_party']) },
  { name: 'Claude login', facts: () => claudeAuthFacts(oauth), keys: Object.keys(oauth).concat(['api_key']) },
  { name: 'WebDAV copy', facts: () => webdavInfoFacts(webdav), keys: Object.keys(webdav) },
  { name: 'Codex login', facts: () => codexAuthFacts(codex), keys: Object.keys(codex) },
  { name: 'Gemini CLI login', facts: () => geminiAuthFacts(gemini), keys: Object.keys(gemini).concat(['env_api_key']) },
  { name: 'OpenCode login', facts: () => openCodeAuthFacts(opencode), keys: Object.keys(opencode).concat(['api_key']) },
  { name: 'Kimi Code login', facts: () => kimiAuthFacts(kimi), keys: Object.keys(kimi) },
  { name: 'Grok login', facts: () => grokAuthFacts(grok), keys: Object.keys(grok).concat(['custom_model']) },
  { name: 'Antigravity login', facts: () => antigravityAuthFacts(antigravity), keys: Object.keys(antigravity) },
  { name: 'Pi logins', facts: () => piAuthFacts(pi), keys: Object.keys(pi).concat(['api_key']) },
  { name: 'Pi without logins', facts: () => piAuthFacts({ credentials: [], authPath: '/p' }), keys: ['credentials', 'authPath'] },
  { name: 'Claude account', facts: () => claudeAccountFacts(claudeAccount), keys: Object.keys(claudeAccount) },
  { name: 'Codex account', facts: () => codexAccountFacts(codexAccount), keys: Object.keys(codexAccount) },
  { name: 'Kimi Code account', facts: () => kimiAccountFacts(kimiAccount), keys: Object.keys(kimiAccount) },
  { name: 'Grok account', facts: () => grokAccountFacts(grokAccount), keys: Object.keys(grokAccount) },
  { name: 'Antigravity account', facts: () => antigravityAccountFacts(antigravityAccount), keys: Object.keys(antigravityAccount) },
  { name: 'Claude Code login prepared', facts: () => claudeLoginFacts(claudeLogin), keys: Object.keys(claudeLogin) },
  { name: 'Codex login prepared', facts: () => codexLoginFacts(codexLogin), keys: Object.keys(codexLogin) },
  { name: 'login handed over', facts: () => handoverLoginFacts(handover), keys: Object.keys(handover) },
  { name: 'Pi login prepared', facts: () => piLoginFacts(true), keys: ['hadPrevious'] },
  { name: 'Pi login found', facts: () => piLoginFacts('{"type":"oauth","access":"secret-token"}'), keys: ['type', 'access', 'oauth'] },
  { name: 'Pi login awaited', facts: () => piLoginFacts(null), keys: [] },
];

test('records are told in labelled rows of words in both languages, never by their keys', () => {
  for (const lang of ['en', 'zh-CN'] as const)
    for (const c of cases) {
      const text = inLang(lang, () => read(c.facts())).join('\n');
      for (const key of c.keys.filter((k) => /_|[a-z][A-Z]/.test(k))) assert.ok(!new RegExp(`\\b${key}\\b`).test(text), `${c.name} (${lang}) shows ${key}:\n${text}`);
      assert.ok(!/\b(true|false|null|undefined)\b/.test(text), `${c.name} (${lang}) shows a raw value:\n${text}`);
    }
});

test('the rows read as a person says them', () => {
  inLang('en', () => {
    assert.deepEqual(read(syncCountFacts(preview)), [
      'Settings: 42',
      'API profiles: 1',
      'Snippets: 0',
      'Sessions: 3',
      'Project memories: 2',
      'Claude Code configuration: Yes',
      'Claude Code settings: No',
      'Claude Code login: No',
    ]);
    assert.deepEqual(read(syncCountFacts(imported)).slice(5), ['Claude Code configuration: No', 'Claude Code settings: Yes', 'Claude Code login: No']);
    assert.deepEqual(read(claudeAuthFacts(oauth)), ['Login: Signed in with a Claude account', 'Account login saved: Yes', 'API key set: No', "API address: Anthropic's own (default)"]);
    assert.equal(read(codexAuthFacts(codex))[0], 'Login: Signed in with a ChatGPT account');
    assert.equal(read(geminiAuthFacts(gemini))[0], 'Login: Uses an API key from the environment');
    assert.equal(read(grokAuthFacts(grok))[0], 'Login: Uses a custom model');
    assert.deepEqual(read(piAuthFacts(pi)), ['anthropic: Account login', 'openai: API key', 'Login file: /home/p/.pi/agent/auth.json']);
    assert.equal(read(piAuthFacts({ credentials: [], authPath: '/p' }))[0], 'Logins: None');
    assert.deepEqual(read(claudeAccountFacts(claudeAccount)), ['Email: p@example.com', 'Plan: max', 'Login expires: —']);
    assert.deepEqual(read(codexLoginFacts(codexLogin)), ['Login folder: /home/p/.codex', 'The login in use was kept as a profile first: No', 'An earlier login was set aside: Yes']);
    assert.deepEqual(read(piLoginFacts('{"type":"oauth","access":"secret-token"}')), ['New login found: Account login']);
    assert.deepEqual(read(piLoginFacts(null)), ['New login found: No']);
    assert.deepEqual(read(claudeAuthFacts({ hasOAuth: false, hasApiKey: true, currentBaseUrl: 'https://gw.example/v1', mode: 'api_key' })).filter((r) => r.startsWith('Login') || r.startsWith('API address')), [
      'Login: Uses an API key',
      'API address: https://gw.example/v1',
    ]);
    const line = read(statusLineFacts(statusLine));
    assert.equal(line[0], "Claude Code's status line: None set");
    assert.ok(line.includes('A newer script is available: Yes') && line.includes('Version in place: —'), line.join('\n'));
    assert.equal(read(statusLineFacts({ ...statusLine, mode: 'third_party', command: 'node ~/bar.js' }))[0], "Claude Code's status line: Another program's command");
    assert.deepEqual([partLabel('api_profiles'), partLabel('claude_credentials_json'), partLabel('something_new')], ['API profiles', 'Claude Code login', 'Other data']);
  });
  inLang('zh-CN', () => {
    assert.equal(read(claudeAuthFacts(oauth))[0], '登录方式: 已用 Claude 账号登录');
    assert.equal(read(syncCountFacts(preview))[5], 'Claude Code 配置: 是');
  });
});
