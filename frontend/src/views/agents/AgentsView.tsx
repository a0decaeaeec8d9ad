// The Agents area: the nine tools down the side, the chosen tool's page in the main area.
import { t } from '../../i18n';
import { agentTool, AGENT_TOOLS } from './tools';
import { agentToolId } from './store';
import { ToolPage } from './ToolPage';

export function AgentsSide() {
  return (
    <nav class="group-nav" aria-label={t('agents.tools')}>
      {AGENT_TOOLS.map((tool) => (
        <button key={tool.id} aria-current={agentToolId.value === tool.id ? 'page' : undefined} class={agentToolId.value === tool.id ? 'active' : ''} onClick={() => (agentToolId.value = tool.id)}>
          {tool.name}
        </button>
      ))}
    </nav>
  );
}

export function AgentsMain() {
  return <ToolPage tool={agentTool(agentToolId.value)} />;
}
