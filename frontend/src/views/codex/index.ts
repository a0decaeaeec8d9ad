// The Codex area: threads on the core's one Codex app-server, with approvals and standing rules,
// and the palette's actions on the thread in view.
import { registerActions, registerView } from '../../app/registry';
import { lazyComponent } from '../../kit/lazy';
import { currentThread } from './store';
import { compact, interrupt, review } from './turns';

registerView({ id: 'codex', title: 'view.codex', icon: '⌘', order: 13, side: lazyComponent(() => import('./CodexView').then((m) => m.CodexSide)), main: lazyComponent(() => import('./CodexView').then((m) => m.CodexMain)) });

// An action on the thread in view that waits for its running turn to end.
function idle(run: (threadId: string) => Promise<void>): () => Promise<void> {
  return async () => {
    const th = currentThread();
    if (th && !th.turnId) await run(th.id);
  };
}

registerActions(
  {
    id: 'codex.stop',
    title: 'codex.action.stop',
    run: async () => {
      const th = currentThread();
      if (th?.turnId) await interrupt(th.id, th.turnId);
    },
  },
  { id: 'codex.compact', title: 'codex.action.compact', run: idle(compact) },
  { id: 'codex.review', title: 'codex.action.review', run: idle(review) },
);
