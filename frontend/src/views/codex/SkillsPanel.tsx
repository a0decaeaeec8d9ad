// The skills Codex finds for the thread's folder, read each time the list is opened; one attached
// goes with the next message.
import { t } from '../../i18n';
import { Fold } from '../../kit/Fold';
import { attachSkill, loadSkills, skills } from './catalogues';
import { folderOf, type CodexThread } from './store';

export function SkillsPanel({ thread }: { thread: CodexThread }) {
  const folder = folderOf(thread);
  const list = skills.value[folder];
  return (
    <Fold title={t('codex.skills')} load={() => void loadSkills(folder)}>
      {list === undefined ? (
        <p class="muted">{t('common.loading')}</p>
      ) : !list.length ? (
        <p class="muted">{t('codex.skills.none')}</p>
      ) : (
        <ul class="chat-list" role="list" aria-label={t('codex.skills')}>
          {list.map((s) => (
            <li key={s.path} role="listitem" aria-label={s.name}>
              <span class="mono">{s.name}</span> <span class="muted">{s.description}</span>{' '}
              <button type="button" class="link" aria-label={t('codex.skills.attach', { name: s.name })} onClick={() => attachSkill(thread.id, s)}>
                {t('codex.skills.use')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Fold>
  );
}
