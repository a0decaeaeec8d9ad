// The project folder field, shared by the terminals' and the files' side panels.
import { t } from '../../i18n';
import { projectPath, setProjectPath } from './project';

export function ProjectField(p: { onChange?: () => void }) {
  return (
    <>
      <header>
        <h2>{t('project.title')}</h2>
      </header>
      <input
        type="text"
        class="mono project-path"
        aria-label={t('project.title')}
        spellcheck={false}
        placeholder={t('project.placeholder')}
        value={projectPath.value}
        onChange={(e) => {
          setProjectPath(e.currentTarget.value.trim());
          p.onChange?.();
        }}
      />
    </>
  );
}
