// The session the person is working in, for the MCP tools an agent calls without naming its
// session (an agent started over MCP takes that session's tool): the agent terminal last brought
// to the front. A shell or a task in front leaves it as it was; closing that agent's tab clears it.
import { report } from '../../app/toasts';
import { invoke } from '../../ipc/invoke';
import { terminals } from './terminals';

let told: string | null = null;

function tell(sessionId: string | null): void {
  if (sessionId === told) return;
  told = sessionId;
  invoke('set_active_session', { sessionId }).catch(report);
}

terminals.tabs.onChange(() => {
  const active = terminals.tabs.activeTab();
  if (active?.origin?.kind === 'agent' && active.exitCode === null) tell(active.sessionId);
  else if (told !== null && !terminals.tabs.bySession(told)) tell(null);
});
