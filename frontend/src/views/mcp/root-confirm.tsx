// An agent asks to open the files of a folder the person has not used here as a project: the
// person answers here before the tool reads or writes anything in it. A yes holds for this run.
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { listen } from '../../ipc/invoke';
import { askPerson } from './agent-question';

export interface RootQuestion {
  id: string;
  tool: string;
  projectPath: string;
  callerSessionId: string | null;
}

function Question({ q }: { q: RootQuestion }) {
  return (
    <div class="bypass-question">
      <p>{t('mcp.root.body')}</p>
      <dl class="summary">
        <dt>{t('mcp.bypass.tool')}</dt>
        <dd aria-label={t('mcp.bypass.tool')}>{q.tool}</dd>
        <dt>{t('mcp.bypass.project')}</dt>
        <dd class="mono warn" aria-label={t('mcp.bypass.project')}>{q.projectPath}</dd>
        {q.callerSessionId && (
          <>
            <dt>{t('mcp.bypass.caller')}</dt>
            <dd class="mono">{q.callerSessionId}</dd>
          </>
        )}
      </dl>
      <p class="hint">{t('mcp.root.hint')}</p>
    </div>
  );
}

listen<RootQuestion>('mcp:confirm-project-root', (q) =>
  void askPerson(q.id, t('mcp.root.title'), <Question q={q} />, t('mcp.root.allow')).catch((e) => report(e)),
);
