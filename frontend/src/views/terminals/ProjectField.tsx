// The project folder field, shared by the terminals' and the files' side panels.
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { chooseFolder } from '../../kit/folder';
import { projectPath, setProjectPath } from './project';

export function ProjectField(p: { onChange?: () => void }) {
  const pick = async () => {
    try {
      const folder = await chooseFolder(t('project.title'), projectPath.value);
      if (!folder) return;
      setProjectPath(folder);
      p.onChange?.();
    } catch (e) {
      report(e);
    }
  };
  return (
    <>
      <header>
        <h2>{t('project.title')}</h2>
      </header>
      <div class="project-folder">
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
      <button type="button" aria-label={t('folder.chooseFor', { label: t('project.title') })} title={t('folder.chooseFor', { label: t('project.title') })} onClick={() => void pick()}>
        …
      </button>
      </div>
    </>
  );
}
