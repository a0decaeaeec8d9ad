// The slash commands and skills of the active terminal's tool for its project: a filter that
// completes a typed "/na…", and a click (or Enter) types the command into the terminal.
import { useEffect, useState } from 'preact/hooks';

import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { projectPath } from './project';
import { commandText, completeCommands, type ProjectCommand } from './slash';
import { terminals } from './terminals';

// The project and tool of the active tab; a shell's commands are Claude Code's.
function activeScope(): { project: string; provider: string | null } {
  const origin = terminals.tabs.activeTab()?.origin;
  if (origin?.kind === 'agent') return { project: origin.opts.project_path || projectPath.value, provider: origin.toolId };
  return { project: (origin?.kind === 'shell' || origin?.kind === 'task' ? origin.cwd : null) || projectPath.value, provider: null };
}

export function SlashCommands() {
  void terminals.version.value;
  const { project, provider } = activeScope();
  const [list, setList] = useState<ProjectCommand[]>([]);
  const [typed, setTyped] = useState('');
  useEffect(() => {
    if (!project) return setList([]);
    let current = true;
    invoke('scan_project_commands', { projectPath: project, providerId: provider }).then(
      (found) => current && setList(found),
      (e) => current && report(e),
    );
    return () => {
      current = false;
    };
  }, [project, provider]);
  const shown = completeCommands(list, typed);
  const choose = async (c: ProjectCommand) => {
    try {
      if (await terminals.insert(commandText(c))) setTyped('');
    } catch (e) {
      report(e);
    }
  };
  return (
    <>
      <header>
        <h2>{t('slash.title')}</h2>
      </header>
      <input
        type="search"
        class="slash-filter"
        aria-label={t('slash.filter')}
        placeholder={t('slash.filter')}
        spellcheck={false}
        value={typed}
        onInput={(e) => setTyped(e.currentTarget.value)}
        onKeyDown={(e) => e.key === 'Enter' && shown[0] && void choose(shown[0])}
      />
      {!shown.length ? (
        <p class="muted">{list.length ? t('slash.noMatch') : t('slash.none')}</p>
      ) : (
        <ul class="list slash-list" aria-label={t('slash.title')}>
          {shown.map((c) => (
            <li key={c.file_path} class="snippet" title={c.file_path}>
              <button class="slash-name mono" aria-label={`/${c.name}`} onClick={() => void choose(c)}>
                /{c.name}
              </button>
              <span class="name muted">{c.description}</span>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
