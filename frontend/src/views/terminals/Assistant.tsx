// The built-in assistant: an agent session in the system's own neutral folder that talks to the
// system through its MCP server. Preparing the folder comes first; a failed MCP set-up still opens
// the session, without the system's tools, and says so.
import { useEffect, useState } from 'preact/hooks';

import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { SelectField } from '../../kit/fields';
import { toolRows } from '../tools/store';
import { terminals } from './terminals';

export async function openAssistant(toolId: string, toolName: string): Promise<void> {
  const info = await invoke('prepare_assistant_workspace', { provider: toolId });
  if (!info.mcpReady) toast(t('assistant.noMcp'));
  await terminals.openAgent(toolId, toolName, { project_path: info.workspacePath, mode: 'new' }, { title: t('assistant.title') });
}

export function Assistant() {
  const usable = toolRows.value.filter((x) => x.enabled && x.installed);
  const [toolId, setToolId] = useState('');
  const [folder, setFolder] = useState('');
  useEffect(() => {
    invoke('assistant_workspace_path').then(setFolder, report);
  }, []);
  const tool = usable.find((x) => x.id === toolId) ?? usable.find((x) => x.id === 'claude-code') ?? usable[0];
  return (
    <section aria-label={t('assistant.title')}>
      <header>
        <h2>{t('assistant.title')}</h2>
      </header>
      <p class="hint">{t('assistant.hint')}</p>
      <div class="assistant-folder mono" aria-label={t('assistant.folder')}>
        {folder}
      </div>
      {usable.length > 1 && <SelectField label={t('assistant.tool')} value={tool?.id ?? ''} options={usable.map((x) => ({ value: x.id, label: x.name }))} onChange={setToolId} />}
      <button class="primary" disabled={!tool} onClick={() => tool && openAssistant(tool.id, tool.name).catch(report)}>
        {t('assistant.open')}
      </button>
    </section>
  );
}
