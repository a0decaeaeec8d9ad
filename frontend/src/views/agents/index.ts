import { registerActions, registerLayer, registerView, showView } from '../../app/registry';
import { lazyComponent } from '../../kit/lazy';
import './auto-rotation';
import { DangerPrompt, wireDangerRequests } from './DangerPrompt';
import { agentToolId } from './store';
import { AGENT_TOOLS } from './tools';

registerView({ id: 'agents', title: 'view.agents', icon: '⚛', order: 55, side: lazyComponent(() => import('./AgentsView').then((m) => m.AgentsSide)), main: lazyComponent(() => import('./AgentsView').then((m) => m.AgentsMain)) });
registerLayer(DangerPrompt);
wireDangerRequests();
registerActions(
  ...AGENT_TOOLS.map((tool) => ({
    id: `agents.${tool.id}`,
    title: 'agents.openTool' as const,
    titleVars: { name: tool.name },
    run: () => {
      agentToolId.value = tool.id;
      showView('agents');
    },
  })),
);
