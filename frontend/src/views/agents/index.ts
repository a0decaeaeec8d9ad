import { registerActions, registerLayer, registerView, showView } from '../../app/registry';
import { toast } from '../../app/toasts';
import { t } from '../../i18n';
import { listen } from '../../ipc/invoke';
import { lazyComponent } from '../../kit/lazy';
import './auto-rotation';
import { DangerPrompt, wireDangerRequests } from './DangerPrompt';
import { agentToolId } from './store';
import { AGENT_TOOLS } from './tools';

registerView({ id: 'agents', title: 'view.agents', icon: '⚛', order: 55, side: lazyComponent(() => import('./AgentsView').then((m) => m.AgentsSide)), main: lazyComponent(() => import('./AgentsView').then((m) => m.AgentsMain)) });
registerLayer(DangerPrompt);
wireDangerRequests();
// The shared login vault could not be read: it was kept aside, untouched, and a fresh one begun.
listen<{ movedTo: string }>('oauth-vault-moved-aside', (p) => toast(t('agents.vaultMovedAside', { path: p.movedTo }), 'error'));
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
