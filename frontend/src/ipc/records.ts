// Record arguments of the commands the page calls, by the name the command table gives them.
// A record no view has needed yet is any JSON object; give it its fields here when a view uses it.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json } | unknown;
export type JsonObject = Record<string, unknown>;

export type SpawnMode = 'new' | 'resume' | 'with_prompt';

export interface Records {
  SimpleIntegrationInput: { tokenName?: string | null; ipAllowlist?: string[] | null; scopeWorkspaceIds?: string[] | null };
  DisconnectSimpleInput: { tokenName?: string | null };
  ClaudeCodeIntegrationInput: {
    scope: 'user' | 'project';
    projectPath?: string | null;
    tokenName?: string | null;
    scopeWorkspaceIds?: string[] | null;
    ipAllowlist?: string[] | null;
    transport?: 'stdio' | 'http' | null;
  };
  DisconnectClaudeCodeInput: { scope: 'user' | 'project'; projectPath?: string | null; tokenName?: string | null };
  StartRequest: {
    sessionKey: string;
    cwd: string;
    resumeSessionId?: string | null;
    model?: string | null;
    permissionMode?: string | null;
    includePartialMessages?: boolean | null;
    skipPermissions?: boolean | null;
    extraArgs?: string[] | null;
  };
  ChatMessage: { role: 'user' | 'assistant'; content: string };
  RecentSessionMenuItem: { id: string; title: string };
  RecentProjectMenuItem: { path: string; name: string };
  UserContentPart: { kind: 'text'; text: string } | { kind: 'imagePath'; path: string };
  // The hit a content search goes on after.
  SearchPosition: { project: string; session_id: string; line_number: number };
  SpawnOptions: {
    project_path: string;
    mode: SpawnMode;
    model?: string | null;
    resume_session_id?: string | null;
    initial_prompt?: string | null;
    env_overrides?: Record<string, string>;
  };
  PetConfig: import('../views/pet/model').PetConfig;
  // A tool's API settings go back in the form the core reads them in.
  CodexApiConfig: import('./replies.gen').ReplyRecords['CodexApiConfig'];
  GeminiApiConfig: import('./replies.gen').ReplyRecords['GeminiApiConfig'];
  OpenCodeApiConfig: import('./replies.gen').ReplyRecords['OpenCodeApiConfig'];
  CreatePetMemoryInput: { content: string; source?: string | null; pinned?: boolean | null };
  CreateSnippetInput: { title: string; content: string; category?: string | null; is_template?: boolean; variables?: string[] };
  UpdateSnippetInput: { title?: string; content?: string; category?: string | null; is_template?: boolean; variables?: string[] };
  CreateSessionInput: {
    id?: string | null;
    title?: string | null;
    project_path?: string | null;
    claude_session_id?: string | null;
    provider_id?: string | null;
    cli_args?: string | null;
    has_memory?: boolean | null;
    model?: string | null;
    workspace_id?: string | null;
  };
  UpdateSessionInput: { title?: string; status?: string; color?: string | null; effort?: string | null; project_path?: string; last_message?: string };
  CreateCheckpointInput: {
    session_id: string;
    name: string;
    description?: string | null;
    project_path: string;
    provider_id?: string | null;
    claude_session_id?: string | null;
  };
  CreateMemoryInput: { project_path: string; title: string; content: string; category?: string; tags?: string[]; source_session_id?: string | null; source_session_title?: string | null };
  CreateRemoteHostInput: {
    alias: string;
    hostname: string;
    port: number;
    username: string;
    authMethod: string;
    privateKeyPath?: string | null;
    proxyUrl?: string | null;
    useLocalProxy?: boolean;
    trustedFingerprint?: string | null;
  };
  UpdateRemoteHostInput: { alias: string; hostname: string; port: number; username: string; authMethod: string; privateKeyPath?: string | null; trustedFingerprint?: string | null };
  TestRemoteHostInput: { hostname: string; port: number; username: string; authMethod: string; privateKeyPath?: string | null; password?: string | null; passphrase?: string | null; acceptedFingerprint?: string | null };
  ConnectRemoteHostInput: { hostId: string; password?: string | null; passphrase?: string | null; remember?: boolean; resetHostKey?: boolean; acceptedFingerprint?: string | null };
  UpdateMemoryInput: { title?: string; content?: string; category?: string; tags?: string[]; is_auto?: boolean };
  RotationConfig: {
    workspace_id: string;
    tool_id: string;
    enabled: boolean;
    max_switches_per_hour: number;
    resume_prompt: string;
    preflight_check: boolean;
    proactive_enabled: boolean;
    proactive_threshold: number;
  };
  SyncScope: {
    settings: boolean;
    api_profiles: boolean;
    snippets: boolean;
    sessions: boolean;
    project_memories: boolean;
    claude_config: boolean;
    claude_settings: boolean;
    claude_credentials: boolean;
  };
  CreateProjectTaskInput: {
    project_path: string;
    name: string;
    command: string;
    cwd?: string | null;
    env?: Record<string, string> | null;
    port_hint?: number | null;
    source?: string | null;
  };
  UpdateProjectTaskInput: { name?: string; command?: string; cwd?: string; env?: Record<string, string>; port_hint?: number; display_order?: number };
  TaskCandidate: { name: string; command: string; port_hint: number | null; source: string };
  // [profile id, place, enrolled]
  RotationOrderEntry: [string, number, boolean];
  // Creation needs name, provider and webhook_url; an update sends only what changes.
  CreateNotificationInput: {
    name?: string;
    provider?: string;
    webhook_url?: string;
    secret?: string;
    enabled?: boolean;
    events?: string[];
    long_running_threshold?: number;
    template?: string;
  };
  NotificationConfig: {
    id: number;
    name: string;
    provider: string;
    webhook_url: string;
    secret: string;
    enabled: boolean;
    events: string[];
    long_running_threshold: number;
    template: string;
    created_at: string;
    updated_at: string;
  };
  NotificationPayload: {
    event: string;
    provider: string;
    session_title: string;
    project_path: string;
    elapsed: string;
    message_preview: string;
    desktop?: boolean;
  };
}

export type Rec<N extends string> = N extends keyof Records ? Records[N] : JsonObject;
