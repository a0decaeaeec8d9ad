// The agent tools' login statuses and Claude Code's status line as a person reads them:
// labelled rows in the page's language, values in words.
import type { Fact } from '../../kit/Facts';
import { yesNo } from '../../kit/Facts';
import { t, type MessageKey } from '../../i18n';
import type { Reply } from '../../ipc/invoke';

// The word for one of a record's fixed values; a value the page does not know yet is shown as sent.
function worded(words: Record<string, MessageKey>, value: string): string {
  return value in words ? t(words[value]) : value;
}

// How a tool is logged in; `account` names whose account an account login is ("Claude", "ChatGPT").
function loginMode(mode: string, account: string): string {
  const words: Record<string, string> = {
    oauth: t('agents.auth.mode.oauth', { name: account }),
    api_key: t('agents.auth.mode.api_key'),
    env_api_key: t('agents.auth.mode.env_api_key'),
    custom_model: t('agents.auth.mode.custom_model'),
    none: t('agents.auth.mode.none'),
  };
  return words[mode] ?? mode;
}

const orNone = (value: string | null): string => value || '—';

export function claudeAuthFacts(s: Reply<'ClaudeAuthStatus'>): Fact[] {
  return [
    { label: t('agents.auth.login'), value: loginMode(s.mode, 'Claude') },
    { label: t('agents.auth.hasOAuth'), value: yesNo(s.hasOAuth) },
    { label: t('agents.auth.hasApiKey'), value: yesNo(s.hasApiKey) },
    s.currentBaseUrl ? { label: t('agents.auth.baseUrl'), value: s.currentBaseUrl, mono: true } : { label: t('agents.auth.baseUrl'), value: t('agents.auth.defaultBaseUrl') },
  ];
}

export function codexAuthFacts(s: Reply<'CodexAuthStatus'>): Fact[] {
  return [
    { label: t('agents.auth.login'), value: loginMode(s.mode, 'ChatGPT') },
    { label: t('agents.auth.usable'), value: yesNo(s.hasValidAuth) },
    { label: t('agents.auth.file'), value: s.authFilePath, mono: true },
    { label: t('agents.auth.fileExists'), value: yesNo(s.authFileExists) },
    { label: t('agents.auth.envKeyConflict'), value: yesNo(s.envApiKeyConflict) },
  ];
}

export function geminiAuthFacts(s: Reply<'GeminiAuthStatus'>): Fact[] {
  return [
    { label: t('agents.auth.login'), value: loginMode(s.mode, 'Google') },
    { label: t('agents.auth.hasOAuth'), value: yesNo(s.hasOAuth) },
    { label: t('agents.auth.hasApiKey'), value: yesNo(s.hasApiKey) },
    { label: t('agents.auth.hasEnvApiKey'), value: yesNo(s.hasEnvApiKey) },
    { label: t('agents.auth.hasProfileApiKey'), value: yesNo(s.hasProfileApiKey) },
    { label: t('agents.auth.activeProfile'), value: orNone(s.activeProfileName) },
  ];
}

export function openCodeAuthFacts(s: Reply<'OpenCodeAuthStatus'>): Fact[] {
  return [
    { label: t('agents.auth.login'), value: loginMode(s.mode, 'OpenCode') },
    { label: t('agents.auth.hasApiKey'), value: yesNo(s.hasApiKey) },
    { label: t('agents.auth.hasEnvApiKey'), value: yesNo(s.hasEnvApiKey) },
    { label: t('agents.auth.hasProfileApiKey'), value: yesNo(s.hasProfileApiKey) },
    { label: t('agents.auth.activeProfile'), value: orNone(s.activeProfileName) },
    { label: t('agents.auth.provider'), value: orNone(s.activeProvider) },
  ];
}

export function kimiAuthFacts(s: Reply<'KimiAuthStatus'>): Fact[] {
  return [
    { label: t('agents.auth.login'), value: loginMode(s.mode, 'Kimi') },
    { label: t('agents.auth.usable'), value: yesNo(s.hasValidAuth) },
    { label: t('agents.auth.hasOAuth'), value: yesNo(s.hasOauthCredentials) },
    { label: t('agents.auth.oauthProvider'), value: yesNo(s.oauthProviderConfigured) },
    { label: t('agents.auth.hasApiKey'), value: yesNo(s.hasApiKey) },
    { label: t('agents.auth.folder'), value: s.credentialsDir, mono: true },
    { label: t('agents.auth.settingsFile'), value: s.configPath, mono: true },
    { label: t('agents.auth.defaultModel'), value: orNone(s.defaultModel) },
    { label: t('agents.auth.models'), value: s.modelAliases.length ? s.modelAliases.join(', ') : '—' },
    { label: t('agents.auth.needsDefaultModel'), value: yesNo(s.needsDefaultModel) },
  ];
}

export function grokAuthFacts(s: Reply<'GrokAuthStatus'>): Fact[] {
  return [
    { label: t('agents.auth.login'), value: loginMode(s.mode, 'Grok') },
    { label: t('agents.auth.usable'), value: yesNo(s.hasValidAuth) },
    { label: t('agents.auth.file'), value: s.authFilePath, mono: true },
    { label: t('agents.auth.fileExists'), value: yesNo(s.authFileExists) },
    { label: t('agents.auth.hasCustomModel'), value: yesNo(s.hasCustomModel) },
    { label: t('agents.auth.hasEnvApiKey'), value: yesNo(s.hasEnvApiKey) },
  ];
}

export function antigravityAuthFacts(s: Reply<'AntigravityAuthStatus'>): Fact[] {
  return [
    { label: t('agents.auth.login'), value: loginMode(s.mode, 'Google') },
    { label: t('agents.auth.hasOAuth'), value: yesNo(s.hasCredential) },
    { label: t('agents.auth.method'), value: orNone(s.authMode) },
    { label: t('agents.auth.expiresAt'), value: orNone(s.expiresAt) },
    { label: t('agents.auth.expired'), value: yesNo(s.expired) },
  ];
}

const LOGIN_KINDS: Record<string, MessageKey> = { oauth: 'agents.auth.kind.oauth', api_key: 'agents.auth.kind.api_key' };

// Pi keeps one login per provider: each provider its row.
export function piAuthFacts(s: Reply<'PiAuthStatus'>): Fact[] {
  const logins = s.credentials.map((c) => ({ label: c.provider, value: worded(LOGIN_KINDS, c.authType) }));
  return [...(logins.length ? logins : [{ label: t('agents.auth.logins'), value: t('agents.auth.none') }]), { label: t('agents.auth.file'), value: s.authPath, mono: true }];
}

const STATUS_LINE_MODES: Record<string, MessageKey> = {
  none: 'agents.statusline.mode.none',
  builtin: 'agents.statusline.mode.builtin',
  third_party: 'agents.statusline.mode.third_party',
};

// The switches above the table (enabled, managed by the person) are not repeated in it.
export function statusLineFacts(s: Reply<'StatusLineStatus'>): Fact[] {
  return [
    { label: t('agents.statusline.mode'), value: worded(STATUS_LINE_MODES, s.mode) },
    { label: t('agents.statusline.command'), value: s.command ?? '—', mono: !!s.command },
    { label: t('agents.statusline.deployed'), value: yesNo(s.script_deployed) },
    { label: t('agents.statusline.scriptPath'), value: s.script_path, mono: true },
    { label: t('agents.statusline.settingsPath'), value: s.settings_path, mono: true },
    { label: t('agents.statusline.bundledVersion'), value: s.bundled_version },
    { label: t('agents.statusline.deployedVersion'), value: s.deployed_version ?? '—' },
    { label: t('agents.statusline.drift'), value: yesNo(s.drift_detected) },
    { label: t('agents.statusline.updateAvailable'), value: yesNo(s.update_available) },
    { label: t('agents.statusline.pathManaged'), value: yesNo(s.command_path_managed) },
  ];
}

// A moment the core sends as Unix milliseconds, in the page's own way of writing dates.
const when = (ms: number | null): string => (ms === null ? '—' : new Date(ms).toLocaleString());

export function claudeAccountFacts(a: Reply<'ClaudeAccountInfo'>): Fact[] {
  return [
    { label: t('agents.account.email'), value: orNone(a.email) },
    { label: t('agents.account.plan'), value: orNone(a.plan) },
    { label: t('agents.auth.expiresAt'), value: when(a.expiresAt) },
  ];
}

export function codexAccountFacts(a: Reply<'CodexAccountInfo'>): Fact[] {
  return [
    { label: t('agents.account.email'), value: orNone(a.email) },
    { label: t('agents.account.name'), value: orNone(a.name) },
    { label: t('agents.account.plan'), value: orNone(a.plan) },
    { label: t('agents.account.id'), value: orNone(a.accountId), mono: !!a.accountId },
    { label: t('agents.auth.expiresAt'), value: when(a.expiresAt) },
  ];
}

export function kimiAccountFacts(a: Reply<'KimiAccountInfo'>): Fact[] {
  return [
    { label: t('agents.account.nickname'), value: orNone(a.nickname) },
    { label: t('agents.account.id'), value: orNone(a.userId), mono: !!a.userId },
    { label: t('agents.account.phone'), value: orNone(a.phone) },
    { label: t('agents.account.level'), value: orNone(a.levelName) },
    { label: t('agents.account.region'), value: orNone(a.region) },
  ];
}

export function grokAccountFacts(a: Reply<'GrokAccountInfo'>): Fact[] {
  return [
    { label: t('agents.account.email'), value: orNone(a.email) },
    { label: t('agents.auth.method'), value: orNone(a.authMode) },
    { label: t('agents.auth.expiresAt'), value: orNone(a.expiresAt) },
  ];
}

export function antigravityAccountFacts(a: Reply<'AntigravityAccountInfo'>): Fact[] {
  return [
    { label: t('agents.account.email'), value: orNone(a.email) },
    { label: t('agents.auth.method'), value: orNone(a.authMode) },
    { label: t('agents.auth.expiresAt'), value: orNone(a.expiresAt) },
    { label: t('agents.auth.expired'), value: yesNo(a.expired) },
  ];
}

// A prepared login: where the tool is to log in, whether the login in use was kept as a profile
// first, and whether an earlier login was set aside for it.
export function claudeLoginFacts(p: Reply<'PrepareClaudeLogin'>): Fact[] {
  return [
    { label: t('agents.auth.folder'), value: p.claudeConfigDir, mono: true },
    { label: t('agents.login.silentImported'), value: yesNo(p.silentImported) },
  ];
}

export function codexLoginFacts(p: Reply<'PrepareCodexLogin'>): Fact[] {
  return [
    { label: t('agents.auth.folder'), value: p.codexHomeLabel, mono: true },
    { label: t('agents.login.silentImported'), value: yesNo(p.silentImported) },
    { label: t('agents.login.hadPrevious'), value: yesNo(p.hadPrevious) },
  ];
}

export function handoverLoginFacts(p: Reply<'PrepareLogin'>): Fact[] {
  return [
    { label: t('agents.login.silentImported'), value: yesNo(p.silentImported) },
    { label: t('agents.login.hadPrevious'), value: yesNo(p.hadPrevious) },
  ];
}

// Pi answers its prepare with whether an earlier login of the provider was set aside, and its
// detection with the provider's new login (as JSON, secrets inside: only its kind is told).
export function piLoginFacts(state: boolean | string | null): Fact[] {
  if (typeof state === 'boolean') return [{ label: t('agents.login.hadPrevious'), value: yesNo(state) }];
  let kind = '';
  try {
    const parsed = state ? (JSON.parse(state) as { type?: unknown }) : null;
    kind = typeof parsed?.type === 'string' ? worded(LOGIN_KINDS, parsed.type) : '';
  } catch {
    kind = '';
  }
  return [{ label: t('agents.login.detected'), value: state === null ? t('common.no') : kind || t('common.yes') }];
}
