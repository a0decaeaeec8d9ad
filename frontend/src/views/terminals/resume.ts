// Resuming a tool's session on this machine. A session the application already records resumes
// under that record (one record per transcript, its model and effort kept), and its open tab only
// comes to the front. Claude Code resumes the newest transcript of a cleared conversation. A Codex session recorded with a model provider its configuration no longer
// knows resumes, when the person agrees, with the provider Codex would fall back to.
import { confirm } from '../../app/dialogs';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import type { SpawnOptions } from './api';
import type { Tab } from './tabs';
import { terminals } from './terminals';

// A Codex configuration override as two words; the value is a TOML string.
const codexOption = (key: string, value: string) => ['-c', `${key}=${JSON.stringify(value)}`];

async function codexArgs(sessionRef: string, effort: string | null): Promise<string[] | null> {
  const check = await invoke('precheck_codex_resume', { sessionRef });
  const args = effort ? codexOption('model_reasoning_effort', effort) : [];
  if (check.resolvable) return args;
  const question = t('spawn.codexProviderGone', { provider: check.session_provider ?? '', fallback: check.fallback_provider });
  if (!(await confirm(question, undefined, { okLabel: t('spawn.codexProviderFallback', { fallback: check.fallback_provider }) }))) return null;
  return [...args, ...codexOption('model_provider', check.fallback_provider)];
}

// Null when the person declined.
export async function resumeAgent(tool: { id: string; name: string }, opts: SpawnOptions, as: { title?: string } = {}): Promise<Tab | null> {
  const cliId = opts.resume_session_id ?? '';
  const record = (await invoke('list_sessions')).find((s) => s.provider_id === tool.id && s.claude_session_id === cliId) ?? null;
  const open = record && terminals.tabs.bySession(record.id);
  if (open && open.exitCode === null) {
    terminals.tabs.activate(open.key);
    return open;
  }
  // A session the tool no longer holds (its conversation deleted) is told here, not handed to the
  // tool to fail on; one the tool cannot tell about is tried.
  const state = await invoke('check_provider_session_state', { providerId: tool.id, sessionRef: cliId, projectPath: opts.project_path });
  if (state === 'missing') throw new Error(t('spawn.sessionGone', { id: cliId }));
  // An ended tab of the record gives its session id back to the new one.
  if (open) await terminals.close(open.key);
  const cliArgs = tool.id === 'codex' ? await codexArgs(cliId, record?.effort ?? null) : [];
  if (!cliArgs) return null;
  const model = opts.model || record?.model || null;
  const resume_session_id = tool.id === 'claude-code' ? await claudeLeaf(opts.project_path, cliId) : cliId;
  return terminals.openAgent(tool.id, tool.name, { ...opts, model, resume_session_id }, { sessionId: record?.id, title: as.title ?? record?.title, cliArgs });
}

// A conversation cleared with /clear goes on in a newer transcript, which the resume takes; and
// Claude Code resumes at the transcript's pointer, which is moved to the newest message when it
// was left on an abandoned branch.
async function claudeLeaf(projectPath: string, cliId: string): Promise<string> {
  const leaf = (await invoke('resolve_claude_session_chain_leaf', { projectPath, claudeSessionId: cliId, workspaceId: null })) ?? cliId;
  await invoke('realign_claude_session_leaf', { projectPath, claudeSessionId: leaf, workspaceId: null });
  return leaf;
}
