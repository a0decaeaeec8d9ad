// The project folder field: one folder for new terminals and the git view, kept across reloads.
import { t } from '../../i18n';
import { projectPath, setProjectPath } from './project';

export function ProjectFolder(p: { onChanged?: () => void }) {
  return (
    <input
      type="text"
      class="mono project-path"
      aria-label={t('project.title')}
      spellcheck={false}
      placeholder={t('project.placeholder')}
      value={projectPath.value}
      onChange={(e) => {
        setProjectPath(e.currentTarget.value.trim());
        p.onChanged?.();
      }}
    />
  );
}
