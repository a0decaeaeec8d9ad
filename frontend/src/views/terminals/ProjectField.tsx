// The project folder field, shared by the terminals' and the files' side panels. On a remote
// workspace its chooser browses the host, not this machine.
import { useState } from 'preact/hooks';

import { report } from '../../app/toasts';
import { workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { chooseFolder } from '../../kit/folder';
import { hostOf } from '../git/on-host';
import { HostFolderChooser } from '../remote/HostFolderChooser';
import { projectPath, setProjectPath } from './project';

export function ProjectField(p: { onChange?: () => void }) {
  const host = hostOf(workspace.value);
  const [browsing, setBrowsing] = useState(false);
  const pick = async () => {
    if (host) return setBrowsing(true);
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
      {browsing && host && (
        <HostFolderChooser
          hostId={host}
          start={projectPath.value}
          title={t('project.title')}
          onClose={() => setBrowsing(false)}
          onPick={(folder) => {
            setBrowsing(false);
            setProjectPath(folder);
            p.onChange?.();
          }}
        />
      )}
    </>
  );
}
