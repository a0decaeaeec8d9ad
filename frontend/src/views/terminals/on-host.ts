// Agents of a remote workspace run on its host, in the chosen folder there, in the same remote
// terminals the host's Terminals tab opens: the host's own copy of the tool (the path its
// environment report found or was given, else the tool's name on the host's PATH) with the flags
// of the tool's spawn configuration, each word quoted for the host's shell.
import { workspace, isRemote } from '../../app/workspace';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { keepReport, reports } from '../remote/store';
import type { EnvReport } from '../remote/model';
import { loadHostTools } from '../tools/host-tools';
import { tools, type SpawnOptions } from './api';
import { hostCommand } from './host-command';
import type { Tab } from './tabs';
import { terminals } from './terminals';

// The tmux session a new remote terminal gets when its host keeps them in tmux.
export function newTmuxName(): string {
  return `varnhold-${Date.now().toString(36)}`;
}

// The host of the current workspace, or null on this machine.
export function workspaceHostId(): string | null {
  return isRemote() ? workspace.value.slice('remote:'.length) : null;
}

// The host's environment report, detected once when the Remote hosts view has not yet.
export async function hostReport(hostId: string): Promise<EnvReport> {
  const known = reports.value[hostId];
  if (known) return known;
  return keepReport(hostId, await invoke('detect_remote_env', { hostId }));
}

export interface HostAgent {
  toolId: string;
  toolName: string;
  executable: string;
}

// Opens the agent in a new terminal on the host; a tool the host's detection finds missing is refused.
// `as.sessionId`: the application's record of the session it resumes, whose tab it becomes.
export async function openAgentOnHost(hostId: string, agent: HostAgent, opts: SpawnOptions, as: { title?: string; sessionId?: string } = {}): Promise<Tab> {
  const host = await invoke('get_remote_host', { id: hostId });
  if (!host) throw new Error(t('spawn.noHost'));
  const found = (await loadHostTools(hostId)).find((x) => x.tool === agent.executable);
  if (found && !found.installed) throw new Error(t('spawn.missingOnHost', { name: agent.toolName, host: host.alias }));
  const config = await tools.spawnConfig(agent.toolId, opts);
  const command = hostCommand(found?.path ?? agent.executable, config.args);
  const folder = opts.project_path.split('/').filter(Boolean).pop() ?? opts.project_path;
  const tmuxSession = host.use_tmux ? newTmuxName() : null;
  const run = { toolId: agent.toolId, resumeSessionId: opts.resume_session_id ?? null };
  // A record whose tab is open already gives its id to that tab only.
  const sessionId = as.sessionId && !terminals.tabs.bySession(as.sessionId) ? as.sessionId : undefined;
  return terminals.openRemote(host.alias, { hostId, command, cwd: opts.project_path || null, tmuxSession }, as.title ?? `${agent.toolName} · ${folder}`, { agent: run, sessionId });
}
