// An agent terminal the user starts or resumes is a session of the workbench: its row in the
// sessions table is made (or made active again, under the tab's session id) when the terminal
// starts and closed when it ends, so the dashboard and the sessions list count what was done. An
// agent run on a host is a session of that host's workspace.
import { report } from '../../app/toasts';
import { refreshTrayLists } from '../../app/tray';
import { invoke } from '../../ipc/invoke';
import type { Records } from '../../ipc/records';
import type { Tab } from './tabs';
import { terminals } from './terminals';

// The row an agent's tab is recorded with, null for a tab that runs no agent.
function recordOf(tab: Tab): Records['CreateSessionInput'] | null {
  const origin = tab.origin;
  if (origin?.kind === 'agent') {
    const { toolId, opts, cliArgs, memories } = origin;
    return {
      id: tab.sessionId,
      title: tab.title,
      project_path: opts.project_path || null,
      claude_session_id: opts.mode === 'resume' ? (opts.resume_session_id ?? null) : null,
      provider_id: toolId,
      cli_args: cliArgs?.join(' ') ?? '',
      has_memory: !!memories,
      model: opts.model ?? null,
    };
  }
  if (origin?.kind === 'remote' && origin.agent)
    return {
      id: tab.sessionId,
      title: tab.title,
      project_path: origin.cwd,
      claude_session_id: origin.agent.resumeSessionId,
      provider_id: origin.agent.toolId,
      workspace_id: `remote:${origin.hostId}`,
    };
  return null;
}

async function recordStart(tab: Tab): Promise<void> {
  const input = recordOf(tab);
  if (!input) return;
  try {
    await invoke('create_session', { input });
  } catch (e) {
    // The row is there already (a session the host asked for, a restart, a resumed record):
    // it becomes active and is counted today. A refusal with no row behind it is shown.
    const touched = await invoke('touch_session', { id: tab.sessionId }).then(
      () => true,
      () => false,
    );
    if (!touched) throw e;
    await invoke('update_session', { id: tab.sessionId, input: { status: 'active' } });
  }
}

// The agent's folder is a recent project; the tray shows both lists anew.
async function remember(tab: Tab): Promise<void> {
  if (tab.origin?.kind !== 'agent') return;
  const path = tab.origin.opts.project_path;
  if (path) await invoke('add_recent_project', { path, workspaceId: null });
  await refreshTrayLists();
}

function recordEnd(tab: Tab): void {
  if (!recordOf(tab)) return;
  // A row the start could not make was reported then and cannot be closed now; the tab is gone,
  // so there is no one left to tell.
  void invoke('update_session', { id: tab.sessionId, input: { status: 'closed' } }).catch(() => undefined);
}

// A tab found again after a reload or a restart was counted when it started; it runs, so its row
// is active again (a start closes the rows of the run before, the PTY host's terminals among them).
function recordRunning(tab: Tab): void {
  if (!recordOf(tab)) return;
  void invoke('update_session', { id: tab.sessionId, input: { status: 'active' } }).catch(() => undefined);
}

terminals.watchers.add({
  started: (tab, fresh) => (fresh ? void recordStart(tab).then(() => remember(tab)).catch(report) : recordRunning(tab)),
  exited: (tab) => recordEnd(tab),
  closed: (tab) => recordEnd(tab),
  input() {},
  output() {},
});
