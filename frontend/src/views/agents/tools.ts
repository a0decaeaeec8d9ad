// What each agent tool offers the Agents area and the commands behind it. Every page is drawn by
// the same components (ToolPage); a tool differs only in which sections it has and which
// commands they call. `ws` is the workspace argument: null for this machine.
import type { MessageKey } from '../../i18n';
import { invoke, type Reply } from '../../ipc/invoke';
import type { Fact } from '../../kit/Facts';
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
} from './facts';

// A stored profile as the core sends it; the key and the sealed login are taken out before
// anything keeps it.
export type StoredProfile = Reply<'ApiProfile'>;
export type Profile = Omit<StoredProfile, 'api_key' | 'oauth_payload'>;

export interface ProfileInput {
  name: string;
  provider: string;
  apiKey: string;
  baseUrl: string;
  model: string;
  useProxy: boolean;
}

export type Ws = string | null;

export interface ProfileApi {
  list(ws: Ws): Promise<StoredProfile[]>;
  create?(p: ProfileInput, ws: Ws): Promise<unknown>;
  update?(id: string, p: ProfileInput): Promise<unknown>;
  remove(id: string, ws: Ws): Promise<unknown>;
  // `force`: switch to a login whose refresh token is recorded as expired (Claude Code).
  select(id: string | null, ws: Ws, force?: boolean): Promise<unknown>;
  // Suggested provider names; none means the tool's profiles have no provider.
  providers?: string[];
  // `provider`: the login of which provider, when the tool keeps several (importProviders).
  importLogin?(name: string, ws: Ws, provider: string): Promise<unknown>;
  importProviders?: string[];
  // Other tools' profiles brought over as this tool's (Pi).
  crossImport?: CrossImportApi;
}

export type CrossImportCandidate = Reply<'PiCrossImportCandidate'>;
export interface CrossImportApi {
  candidates(ws: Ws): Promise<CrossImportCandidate[]>;
  import(items: { sourceProfileId: string; targetProvider: string; displayName: string }[], ws: Ws): Promise<Reply<'PiCrossImportResult'>>;
}

export interface LoginApi {
  // Providers to log in to, when the tool asks which (Pi).
  providers?: string[];
  prepare(ws: Ws, provider: string): Promise<unknown>;
  detect?(provider: string): Promise<unknown>;
  finalize(name: string | null, ws: Ws, provider: string): Promise<unknown>;
  abort(ws: Ws): Promise<unknown>;
  // What prepare or detect answered, told in labelled rows.
  facts(state: unknown): Fact[];
}

export interface ConfigFile {
  id: string;
  label: string;  // the file's name as the tool knows it
  language: 'json' | 'toml';
  read(ws: Ws): Promise<string>;
  write(text: string, ws: Ws): Promise<unknown>;
  // Whether the file follows the workspace switch.
  remote: boolean;
}

// The API settings a tool keeps in its own files, as the form shows them: the stored key never
// reaches the page, only whether there is one. A key left empty on save keeps the stored one.
export type ApiSetting = 'provider' | 'baseUrl' | 'model';
export interface ApiSettings {
  provider: string;
  baseUrl: string;
  model: string;
  hasKey: boolean;
}
export interface ApiSettingsInput {
  provider: string;
  baseUrl: string;
  model: string;
  apiKey: string;
}
export interface ApiSettingsApi {
  fields: ApiSetting[];
  // What the key does in this tool's files, when the tool does not store it.
  keyHint?: MessageKey;
  read(): Promise<ApiSettings>;
  write(s: ApiSettingsInput): Promise<unknown>;
}

export interface McpServer {
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  disabled: boolean;
  scope?: string;
  type: string;  // "stdio", "http" or "sse"
  url: string;
  headers: Record<string, string>;
}

export type McpSpec = { kind: 'stdio'; command: string; args: string[]; env: Record<string, string> } | { kind: 'remote'; serverType: string; url: string; headers: Record<string, string> };

export interface McpApi {
  // The scopes the tool keeps servers in; none when it has one list.
  scopes?: string[];
  list(ws: Ws, project: string | null): Promise<McpServer[]>;
  add(ws: Ws, name: string, spec: McpSpec, scope: string, project: string | null): Promise<unknown>;
  update(ws: Ws, original: string, name: string, spec: McpSpec, scope: string, project: string | null): Promise<unknown>;
  remove(ws: Ws, name: string, scope: string, project: string | null): Promise<unknown>;
  toggle(ws: Ws, name: string, disabled: boolean, scope: string, project: string | null): Promise<unknown>;
  // The file the list lives in, as the tool's page names it (Pi).
  path?(ws: Ws): Promise<string>;
  // Servers the page collected from the other tools' lists, added where their names are free (Pi).
  importServers?(ws: Ws, servers: McpServer[]): Promise<Reply<'PiMcpImportResult'>>;
}

// A tool's login status, and the status told in labelled rows.
export interface AuthApi {
  status: (ws: Ws) => Promise<unknown>;
  facts: (status: unknown) => Fact[];
}

// The status command and its rows, typed together.
function described<T>(status: (ws: Ws) => Promise<T>, facts: (s: T) => Fact[]): AuthApi {
  return { status, facts: (s) => facts(s as T) };
}

// A tool's account information (none when nobody is signed in), told in labelled rows.
export interface AccountApi {
  load: (profileId: string | null, ws: Ws) => Promise<unknown>;
  facts: (info: unknown) => Fact[];
}

function accountOf<T>(load: (profileId: string | null, ws: Ws) => Promise<T | null>, facts: (info: T) => Fact[]): AccountApi {
  return { load, facts: (info) => facts(info as T) };
}

export interface AgentTool {
  id: string;
  name: string;
  profiles?: ProfileApi;
  auth?: AuthApi;
  account?: AccountApi;
  // Ends the tool's own login on this machine (its credentials kept aside as a backup).
  logout?: () => Promise<unknown>;
  login?: LoginApi;
  files?: ConfigFile[];
  settings?: ApiSettingsApi;
  mcp?: McpApi;
  // The default model among the model aliases the auth status lists (Kimi Code, this machine's).
  setDefaultModel?: (alias: string) => Promise<unknown>;
}

// The lists come with the server type under one of two keys, with or without the scope.
type RawServer = Reply<'McpServerRow'> | Reply<'McpServerRowCamel'> | Reply<'McpServerRowUnscoped'> | Reply<'McpServerRowCamelUnscoped'>;
const servers = (p: Promise<RawServer[]>): Promise<McpServer[]> =>
  p.then((rows) =>
    rows.map((row) => {
      const { name, command, args, env, disabled, url, headers } = row;
      const type = 'server_type' in row ? row.server_type : row.serverType;
      return { name, command, args, env, disabled, url, headers, type, ...('scope' in row ? { scope: row.scope } : {}) };
    }),
  );

const local = (ws: Ws) => ws ?? 'local';

// Codex, Gemini CLI and OpenCode keep profiles with a provider under their own command names.
function keyedProfiles(tool: 'codex' | 'gemini' | 'opencode'): ProfileApi {
  return {
    // Codex's list is typed from the core's record; the others still answer untyped.
    list: (ws) => (tool === 'codex' ? invoke('list_codex_api_profiles', { workspaceId: ws }) : invoke(`list_${tool}_api_profiles`, { workspaceId: ws })),
    create: (p, ws) => invoke(`create_${tool}_api_profile`, { name: p.name, provider: p.provider, apiKey: p.apiKey, baseUrl: p.baseUrl, model: p.model, useProxy: p.useProxy, workspaceId: ws }),
    update: (id, p) => invoke(`update_${tool}_api_profile`, { id, name: p.name, provider: p.provider, apiKey: p.apiKey, baseUrl: p.baseUrl, model: p.model, useProxy: p.useProxy }),
    remove: (id) => invoke(`delete_${tool}_api_profile`, { id }),
    select: (id, ws) => invoke(`switch_${tool}_api_profile`, { id, workspaceId: ws }),
  };
}

// Codex and Gemini CLI keep one list of MCP servers.
function unscopedMcp(tool: 'codex' | 'gemini'): McpApi {
  return {
    list: (ws) => servers(invoke(`list_${tool}_mcp_servers`, { workspaceId: ws })),
    add: (ws, name, s) =>
      s.kind === 'stdio'
        ? invoke(`add_${tool}_mcp_server`, { workspaceId: ws, name, command: s.command, args: s.args, env: s.env })
        : invoke(`add_http_${tool}_mcp_server`, { workspaceId: ws, name, serverType: s.serverType, url: s.url, headers: s.headers }),
    update: (ws, originalName, name, s) =>
      s.kind === 'stdio'
        ? invoke(`update_${tool}_mcp_server`, { workspaceId: ws, originalName, name, command: s.command, args: s.args, env: s.env })
        : invoke(`update_http_${tool}_mcp_server`, { workspaceId: ws, originalName, name, serverType: s.serverType, url: s.url, headers: s.headers }),
    remove: (ws, name) => invoke(`remove_${tool}_mcp_server`, { workspaceId: ws, name }),
    toggle: (ws, name, disabled) => invoke(`toggle_${tool}_mcp_server`, { workspaceId: ws, name, disabled }),
  };
}

const claude: AgentTool = {
  id: 'claude-code',
  name: 'Claude Code',
  profiles: {
    list: (ws) => invoke('list_api_profiles_in_workspace', { workspaceId: local(ws), toolId: 'claude-code' }),
    create: (p, ws) => invoke('create_api_profile', { name: p.name, provider: p.provider, apiKey: p.apiKey, baseUrl: p.baseUrl, model: p.model || null, useProxy: p.useProxy, workspaceId: ws }),
    update: (id, p) => invoke('update_api_profile', { id, name: p.name, provider: p.provider, apiKey: p.apiKey, baseUrl: p.baseUrl, model: p.model || null, useProxy: p.useProxy }),
    remove: (id) => invoke('delete_api_profile', { id }),
    // Claude Code's status line on this machine reads the active profile from a file the core
    // writes: written anew after a switch here.
    select: async (id, ws, force) => {
      await invoke('switch_api_profile', { id, workspaceId: ws, force: force ?? false });
      if (!ws) await invoke('sync_statusline_context');
    },
    providers: ['anthropic', 'openai_compat', 'deepseek', 'custom'],
    importLogin: (name) => invoke('import_claude_oauth_as_profile', { name }),
  },
  auth: described((ws) => invoke('get_claude_auth_status', { workspaceId: ws }), claudeAuthFacts),
  account: accountOf((profileId, ws) => invoke('get_claude_account_info', { profileId, workspaceId: ws }), claudeAccountFacts),
  logout: () => invoke('clear_claude_oauth_login_state', { workspaceId: null }),
  login: {
    prepare: (ws) => invoke('prepare_new_account_login', { workspaceId: ws }),
    finalize: (name, ws) => invoke('finalize_new_account_login', { name, workspaceId: ws }),
    abort: (ws) => invoke('abort_new_account_login', { workspaceId: ws }),
    facts: (p) => claudeLoginFacts(p as Reply<'PrepareClaudeLogin'>),
  },
  mcp: {
    scopes: ['user', 'project'],
    list: (ws, project) => servers(invoke('list_mcp_servers', { workspaceId: ws, projectPath: project })),
    add: (ws, name, s, scope, projectPath) =>
      s.kind === 'stdio'
        ? invoke('add_mcp_server', { workspaceId: ws, name, command: s.command, args: s.args, env: s.env, scope, projectPath })
        : invoke('add_http_mcp_server', { workspaceId: ws, name, serverType: s.serverType, url: s.url, headers: s.headers, scope, projectPath }),
    update: (ws, originalName, name, s, scope, projectPath) =>
      s.kind === 'stdio'
        ? invoke('update_mcp_server', { workspaceId: ws, originalName, name, command: s.command, args: s.args, env: s.env, scope, projectPath })
        : invoke('update_http_mcp_server', { workspaceId: ws, originalName, name, serverType: s.serverType, url: s.url, headers: s.headers, scope, projectPath }),
    remove: (ws, name, scope, projectPath) => invoke('remove_mcp_server', { workspaceId: ws, name, scope, projectPath }),
    toggle: (ws, name, disabled, scope, projectPath) => invoke('toggle_mcp_server', { workspaceId: ws, name, disabled, scope, projectPath }),
  },
};

const codex: AgentTool = {
  id: 'codex',
  name: 'Codex',
  profiles: {
    ...keyedProfiles('codex'),
    providers: ['openai', 'custom'],
    importLogin: (name, ws) => invoke('import_codex_oauth_as_profile', { name, workspaceId: ws }),
  },
  auth: described((ws) => invoke('get_codex_auth_status', { workspaceId: ws }), codexAuthFacts),
  account: accountOf((profileId, ws) => invoke('get_codex_account_info', { profileId, workspaceId: ws }), codexAccountFacts),
  login: {
    prepare: (ws) => invoke('prepare_new_codex_login', { workspaceId: ws }),
    finalize: (name, ws) => invoke('finalize_new_codex_login', { name, workspaceId: ws }),
    abort: (ws) => invoke('abort_new_codex_login', { workspaceId: ws }),
    facts: (p) => codexLoginFacts(p as Reply<'PrepareCodexLogin'>),
  },
  files: [
    {
      id: 'config',
      label: 'config.toml',
      language: 'toml',
      remote: true,
      read: (ws) => invoke('read_codex_config', { workspaceId: ws }),
      write: (content, ws) => invoke('write_codex_config', { workspaceId: ws, content }),
    },
  ],
  settings: {
    fields: ['provider', 'baseUrl', 'model'],
    read: async () => {
      const c = await invoke('get_codex_api_config');
      return { provider: c.model_provider, baseUrl: c.base_url, model: c.model, hasKey: c.api_key !== '' };
    },
    // An empty key would take requires_openai_auth off the provider entry: the stored one goes back.
    write: async (s) =>
      invoke('set_codex_api_config', {
        apiConfig: { base_url: s.baseUrl, api_key: s.apiKey || (await invoke('get_codex_api_config')).api_key, model: s.model, model_provider: s.provider },
      }),
  },
  mcp: unscopedMcp('codex'),
};

const gemini: AgentTool = {
  id: 'gemini',
  name: 'Gemini CLI',
  profiles: { ...keyedProfiles('gemini'), providers: ['google', 'custom'] },
  auth: described((ws) => invoke('get_gemini_auth_status', { workspaceId: ws }), geminiAuthFacts),
  files: [
    {
      id: 'settings',
      label: 'settings.json',
      language: 'json',
      remote: false,
      read: () => invoke('read_gemini_settings'),
      write: (content) => invoke('write_gemini_settings', { content }),
    },
  ],
  settings: {
    fields: ['model'],
    keyHint: 'agents.settings.geminiKey',
    read: async () => {
      const c = await invoke('get_gemini_api_config');
      return { provider: '', baseUrl: '', model: c.model, hasKey: c.api_key !== '' };
    },
    write: (s) => invoke('set_gemini_api_config', { apiConfig: { api_key: s.apiKey, model: s.model } }),
  },
  mcp: unscopedMcp('gemini'),
};

const opencode: AgentTool = {
  id: 'opencode',
  name: 'OpenCode',
  profiles: { ...keyedProfiles('opencode'), providers: ['anthropic', 'openai', 'custom'] },
  auth: described((ws) => invoke('get_opencode_auth_status', { workspaceId: ws }), openCodeAuthFacts),
  files: [
    {
      id: 'config',
      label: 'opencode.json',
      language: 'json',
      remote: false,
      read: () => invoke('read_opencode_config'),
      write: (content) => invoke('write_opencode_config', { content }),
    },
  ],
  settings: {
    fields: ['provider', 'model'],
    read: async () => {
      const c = await invoke('get_opencode_api_config');
      return { provider: c.provider, baseUrl: '', model: c.model, hasKey: c.api_key !== '' };
    },
    // The provider and token go to auth.json, the default model to opencode.json.
    write: (s) => invoke('set_opencode_api_config', { apiConfig: { provider: s.provider, api_key: s.apiKey, base_url: '', model: s.model } }),
  },
};

// Kimi Code and Grok keep the same profile shape under their own command names.
function keyProfiles(tool: 'kimi' | 'grok'): ProfileApi {
  return {
    list: (ws) => invoke(`list_${tool}_api_profiles`, { workspaceId: ws }),
    create: (p, ws) => invoke(`create_${tool}_api_profile`, { name: p.name, baseUrl: p.baseUrl, apiKey: p.apiKey, model: p.model, workspaceId: ws }),
    update: (id, p) => invoke(`update_${tool}_api_profile`, { id, name: p.name, baseUrl: p.baseUrl, apiKey: p.apiKey, model: p.model }),
    remove: (id) => invoke(`delete_${tool}_api_profile`, { id }),
    select: (id, ws) => invoke(`switch_${tool}_api_profile`, { id, workspaceId: ws }),
    importLogin: (name) => invoke(`import_${tool}_oauth_as_profile`, { name }),
  };
}

function keyLogin(tool: 'kimi' | 'grok'): LoginApi {
  return {
    prepare: () => invoke(`prepare_${tool}_new_login`),
    finalize: (name) => invoke(`finalize_${tool}_new_login`, { name }),
    abort: () => invoke(`abort_${tool}_new_login`),
    facts: (p) => handoverLoginFacts(p as Reply<'PrepareLogin'>),
  };
}

// The MCP lists of Kimi Code, CodeBuddy and Antigravity: a user and a project scope.
function scopedMcp(tool: 'kimi' | 'codebuddy' | 'antigravity'): McpApi {
  return {
    scopes: ['user', 'project'],
    list: (ws, projectPath) => servers(invoke(`list_${tool}_mcp_servers`, { workspaceId: ws, projectPath })),
    add: (ws, name, s, scope, projectPath) =>
      s.kind === 'stdio'
        ? invoke(`add_${tool}_mcp_server`, { workspaceId: ws, name, command: s.command, args: s.args, env: s.env, scope, projectPath })
        : invoke(`add_${tool}_http_mcp_server`, { workspaceId: ws, name, serverType: s.serverType, url: s.url, headers: s.headers, scope, projectPath }),
    update: (ws, originalName, name, s, _scope, projectPath) =>
      s.kind === 'stdio'
        ? invoke(`update_${tool}_mcp_server`, { workspaceId: ws, originalName, name, command: s.command, args: s.args, env: s.env, projectPath })
        : invoke(`update_${tool}_http_mcp_server`, { workspaceId: ws, originalName, name, serverType: s.serverType, url: s.url, headers: s.headers, projectPath }),
    remove: (ws, name, _scope, projectPath) => invoke(`remove_${tool}_mcp_server`, { workspaceId: ws, name, projectPath }),
    toggle: (ws, name, disabled, _scope, projectPath) => invoke(`toggle_${tool}_mcp_server`, { workspaceId: ws, name, disabled, projectPath }),
  };
}

const kimi: AgentTool = {
  id: 'kimi-code',
  name: 'Kimi Code',
  profiles: keyProfiles('kimi'),
  auth: described(() => invoke('get_kimi_auth_status'), kimiAuthFacts),
  account: accountOf((profileId) => invoke('get_kimi_account_info', { profileId }), kimiAccountFacts),
  login: keyLogin('kimi'),
  setDefaultModel: (alias) => invoke('set_kimi_default_model', { alias }),
  files: [
    {
      id: 'config',
      label: 'config.toml',
      language: 'toml',
      remote: true,
      read: (ws) => invoke('read_kimi_config', { workspaceId: ws }),
      write: (content, ws) => invoke('write_kimi_config', { workspaceId: ws, content }),
    },
  ],
  mcp: scopedMcp('kimi'),
};

const grok: AgentTool = {
  id: 'grok',
  name: 'Grok',
  profiles: keyProfiles('grok'),
  auth: described(() => invoke('get_grok_auth_status'), grokAuthFacts),
  account: accountOf((profileId) => invoke('get_grok_account_info', { profileId }), grokAccountFacts),
  login: keyLogin('grok'),
  files: [
    {
      id: 'config',
      label: 'config.toml',
      language: 'toml',
      remote: true,
      read: (ws) => invoke('read_grok_config', { workspaceId: ws }),
      write: (content, ws) => invoke('write_grok_config', { workspaceId: ws, content }),
    },
  ],
  mcp: {
    scopes: ['user', 'project'],
    list: (ws, projectPath) => servers(invoke('list_grok_mcp_servers', { workspaceId: ws, projectPath })),
    add: (ws, name, s, scope, projectPath) =>
      s.kind === 'stdio'
        ? invoke('add_grok_mcp_server', { workspaceId: ws, name, command: s.command, args: s.args, env: s.env, scope, projectPath })
        : invoke('add_grok_http_mcp_server', { workspaceId: ws, name, serverType: s.serverType, url: s.url, headers: s.headers, scope, projectPath }),
    update: (ws, originalName, name, s, scope, projectPath) =>
      s.kind === 'stdio'
        ? invoke('update_grok_mcp_server', { workspaceId: ws, originalName, name, command: s.command, args: s.args, env: s.env, scope, projectPath })
        : invoke('update_grok_http_mcp_server', { workspaceId: ws, originalName, name, serverType: s.serverType, url: s.url, headers: s.headers, scope, projectPath }),
    remove: (ws, name, _scope, projectPath) => invoke('remove_grok_mcp_server', { workspaceId: ws, name, projectPath }),
    toggle: (ws, name, disabled, _scope, projectPath) => invoke('toggle_grok_mcp_server', { workspaceId: ws, name, disabled, projectPath }),
  },
};

const codebuddy: AgentTool = { id: 'codebuddy', name: 'CodeBuddy', mcp: scopedMcp('codebuddy') };

const antigravity: AgentTool = {
  id: 'antigravity',
  name: 'Antigravity',
  profiles: {
    list: (ws) => invoke('list_antigravity_api_profiles', { workspaceId: ws }),
    remove: (id, ws) => invoke('delete_antigravity_api_profile', { id, workspaceId: ws }),
    select: (id, ws) => invoke('switch_antigravity_api_profile', { id, workspaceId: ws }),
    importLogin: (name, ws) => invoke('import_antigravity_oauth_as_profile', { name, workspaceId: ws }),
  },
  auth: described(() => invoke('get_antigravity_auth_status'), antigravityAuthFacts),
  account: accountOf((profileId) => invoke('get_antigravity_account_info', { profileId }), antigravityAccountFacts),
  login: {
    prepare: (ws) => invoke('prepare_antigravity_new_login', { workspaceId: ws }),
    finalize: (name, ws) => invoke('finalize_antigravity_new_login', { name, workspaceId: ws }),
    abort: () => invoke('abort_antigravity_new_login'),
    facts: (p) => handoverLoginFacts(p as Reply<'PrepareLogin'>),
  },
  files: [
    {
      id: 'settings',
      label: 'settings.json',
      language: 'json',
      remote: true,
      read: (ws) => invoke('read_antigravity_config', { workspaceId: ws }),
      write: (content, ws) => invoke('write_antigravity_config', { workspaceId: ws, content }),
    },
    {
      // The user scope's MCP list as raw text: the same file the MCP servers section edits.
      id: 'mcp',
      label: 'mcp_config.json',
      language: 'json',
      remote: false,
      read: () => invoke('read_antigravity_mcp_config'),
      write: (content) => invoke('write_antigravity_mcp_config', { content }),
    },
  ],
  mcp: scopedMcp('antigravity'),
};

const PI_PROVIDERS = ['anthropic', 'openai', 'google', 'openai-compat'];

const pi: AgentTool = {
  id: 'pi',
  name: 'Pi',
  profiles: {
    list: (ws) => invoke('list_pi_api_profiles', { workspaceId: ws }),
    create: (p, ws) => invoke('create_pi_api_profile', { name: p.name, provider: p.provider, apiKey: p.apiKey, baseUrl: p.baseUrl, model: p.model, workspaceId: ws }),
    update: (id, p) => invoke('update_pi_api_profile', { id, name: p.name, provider: p.provider, apiKey: p.apiKey, baseUrl: p.baseUrl, model: p.model }),
    remove: (id) => invoke('delete_pi_api_profile', { id }),
    select: (id, ws) => invoke('switch_pi_api_profile', { id, workspaceId: ws }),
    providers: PI_PROVIDERS,
    importLogin: (name, _ws, provider) => invoke('import_pi_credential_as_profile', { provider, name }),
    importProviders: PI_PROVIDERS,
    crossImport: {
      candidates: (ws) => invoke('list_pi_cross_import_candidates', { workspaceId: ws }),
      import: (items, ws) => invoke('import_pi_cross_profiles', { items, workspaceId: ws }),
    },
  },
  auth: described(() => invoke('get_pi_auth_status'), piAuthFacts),
  login: {
    providers: PI_PROVIDERS,
    prepare: (_ws, provider) => invoke('prepare_pi_new_login', { provider }),
    detect: (provider) => invoke('detect_pi_new_login', { provider }),
    finalize: (name, _ws, provider) => invoke('finalize_pi_new_login', { provider, name: name ?? provider }),
    abort: () => invoke('abort_pi_new_login'),
    facts: (p) => piLoginFacts(p as boolean | string | null),
  },
  mcp: {
    list: (ws) => servers(invoke('list_pi_mcp_servers', { workspaceId: ws })),
    add: (ws, name, s) => invoke('add_pi_mcp_server', { workspaceId: ws, server: piServer(name, s) }),
    update: (ws, originalName, name, s) => invoke('update_pi_mcp_server', { workspaceId: ws, originalName, server: piServer(name, s) }),
    remove: (ws, name) => invoke('remove_pi_mcp_server', { workspaceId: ws, name }),
    toggle: (ws, name, disabled) => invoke('toggle_pi_mcp_server', { workspaceId: ws, name, disabled }),
    path: (ws) => invoke('get_pi_mcp_config_path', { workspaceId: ws }),
    importServers: (ws, list) => invoke('import_pi_mcp_servers', { workspaceId: ws, servers: list.map((s) => piServer(s.name, specOfServer(s))) }),
  },
};

function specOfServer(s: McpServer): McpSpec {
  return s.type === 'stdio' ? { kind: 'stdio', command: s.command, args: s.args, env: s.env } : { kind: 'remote', serverType: s.type, url: s.url, headers: s.headers };
}

function piServer(name: string, s: McpSpec) {
  return s.kind === 'stdio'
    ? { name, command: s.command, args: s.args, env: s.env, serverType: 'stdio' }
    : { name, serverType: s.serverType, url: s.url, headers: s.headers };
}

export const AGENT_TOOLS: AgentTool[] = [claude, codex, gemini, opencode, kimi, grok, codebuddy, antigravity, pi];

export function agentTool(id: string): AgentTool {
  return AGENT_TOOLS.find((t) => t.id === id) ?? claude;
}
