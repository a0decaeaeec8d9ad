// An agent asks to start another agent with switches beyond the few known to keep its approvals:
// the user answers here, in a dialog of the window, before anything starts. The core waits for
// the answer (and takes a late one, or none, as a no).
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { listen } from '../../ipc/invoke';
import { askPerson, Words } from './agent-question';

export interface BypassQuestion {
  id: string;
  tool: string;
  providerId: string;
  projectPath: string;
  // The words the program would receive, as they are.
  cliArgs: string[];
  prompt: string | null;
  callerSessionId: string | null;
}

function Question({ q }: { q: BypassQuestion }) {
  return (
    <div class="bypass-question">
      <p>{t('mcp.bypass.body')}</p>
      <dl class="summary">
        <dt>{t('mcp.bypass.tool')}</dt>
        <dd aria-label={t('mcp.bypass.tool')}>{q.tool}</dd>
        <dt>{t('mcp.bypass.agent')}</dt>
        <dd aria-label={t('mcp.bypass.agent')}>{q.providerId}</dd>
        <dt>{t('mcp.bypass.project')}</dt>
        <dd class="mono" aria-label={t('mcp.bypass.project')}>{q.projectPath}</dd>
        <dt>{t('mcp.bypass.switches')}</dt>
        <Words words={q.cliArgs} label={t('mcp.bypass.switches')} />
        {q.callerSessionId && (
          <>
            <dt>{t('mcp.bypass.caller')}</dt>
            <dd class="mono">{q.callerSessionId}</dd>
          </>
        )}
        {q.prompt && (
          <>
            <dt>{t('mcp.bypass.prompt')}</dt>
            <dd>
              <pre class="bypass-prompt">{q.prompt}</pre>
            </dd>
          </>
        )}
      </dl>
      <p class="hint">{t('mcp.bypass.hint')}</p>
    </div>
  );
}

listen<BypassQuestion>('mcp:confirm-agent-bypass', (q) =>
  void askPerson(q.id, t('mcp.bypass.title', { agent: q.providerId }), <Question q={q} />, t('mcp.bypass.allow')).catch((e) => report(e)),
);
