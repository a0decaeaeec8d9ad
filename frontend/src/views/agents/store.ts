// The Agents area's state: the tool shown, the section of its page, and the few calls every
// section makes the same way. Keys never live here: the lists are kept without them, and the
// one key a user reveals, tests or keeps while editing is asked of the core when needed.
import { signal } from '@preact/signals';

import { workspace, workspaceArg } from '../../app/workspace';
import { t } from '../../i18n';
import { invoke, type Reply } from '../../ipc/invoke';
import { withoutKeys, type ShownProfile } from './model';
export type { ShownProfile };
import type { AgentTool, Ws } from './tools';

export type Section = 'profiles' | 'rotation' | 'account' | 'config' | 'mcp' | 'extras';

export const agentToolId = signal('claude-code');
export const agentSection = signal<Section>('profiles');


export function ws(): Ws {
  return workspaceArg();
}

// The workspace id as the commands that always name one want it.
export function wsId(): string {
  return workspace.value;
}

export async function listProfiles(tool: AgentTool): Promise<ShownProfile[]> {
  return withoutKeys(await tool.profiles!.list(ws()));
}

// The stored key of one profile, read from the core at the moment it is needed.
export async function keyOf(tool: AgentTool, id: string): Promise<string> {
  const row = (await tool.profiles!.list(ws())).find((p) => p.id === id);
  return row?.api_key ?? '';
}

// The connection test's answer.
export type TestResult = Reply<'ConnectionTestResult'>;

export function testText(r: TestResult): string {
  const status = r.status_code != null ? ` · HTTP ${r.status_code}` : '';
  return `${r.ok ? t('agents.testOk') : t('agents.testFailed')} · ${r.latency_ms} ms${status}${r.message ? ` · ${r.message}` : ''}`;
}

export async function testProfile(tool: AgentTool, p: { provider: string; baseUrl: string; model: string; apiKey: string }): Promise<TestResult> {
  return invoke('test_api_profile', { toolId: tool.id, provider: p.provider, apiKey: p.apiKey, baseUrl: p.baseUrl, model: p.model || null });
}
