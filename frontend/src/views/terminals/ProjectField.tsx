// The project folder field with its heading, shared by the terminals' and the files' side panels.
import { t } from '../../i18n';
import { ProjectFolder } from './ProjectFolder';

export function ProjectField(p: { onChange?: () => void }) {
  return (
    <>
      <header>
        <h2>{t('project.title')}</h2>
      </header>
      <ProjectFolder onChanged={p.onChange} />
    </>
  );
}
