// An agent asks to start another agent with its approvals switched off: the user answers here,
// in a dialog of the window, before anything starts. The core waits for the answer (and takes a
// late one, or none, as a no).
import { confirm } from '../../app/dialogs';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, listen } from '../../ipc/invoke';

export interface BypassQuestion {
  id: string;
  tool: string;
  providerId: string;
  projectPath: string;
  cliArgs: string;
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
        <dd class="mono warn" aria-label={t('mcp.bypass.switches')}>{q.cliArgs}</dd>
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

async function ask(q: BypassQuestion): Promise<void> {
  const allow = await confirm(t('mcp.bypass.title', { agent: q.providerId }), <Question q={q} />, { okLabel: t('mcp.bypass.allow'), danger: true });
  const taken = await invoke('answer_agent_bypass', { id: q.id, allow });
  if (!taken) toast(t('mcp.bypass.late'));
}

listen<BypassQuestion>('mcp:confirm-agent-bypass', (q) => void ask(q).catch((e) => report(e)));
