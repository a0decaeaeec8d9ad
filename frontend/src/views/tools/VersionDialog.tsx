// Changing an installed tool's version: the registry's recent versions with the installed one
// marked; the person picks one and installs it, or cancels and nothing changes.
import { useEffect, useState } from 'preact/hooks';

import { t } from '../../i18n';
import { Modal } from '../../kit/Modal';
import { Loading } from '../../kit/States';
import { install, loadVersions, run, versionChoices, versions, type VersionChoice } from './install';
import type { ToolRow } from './store';

function choiceLabel(c: VersionChoice): string {
  if (c.installed && c.latest) return t('tools.versionInstalledLatest', { version: c.version });
  if (c.installed) return t('tools.versionInstalled', { version: c.version });
  return c.latest ? t('tools.versionLatest', { version: c.version }) : c.version;
}

export function VersionDialog({ tool, onClose }: { tool: ToolRow; onClose: () => void }) {
  const [chosen, setChosen] = useState<string | null>(null);
  // Read afresh each time: the registry may have published since the last look.
  useEffect(() => void loadVersions(tool.id), [tool.id]);
  const list = versions.value[tool.id];
  const choices = Array.isArray(list) ? versionChoices(list, tool.version) : [];
  const busy = !!run.value && !run.value.done;
  const again = choices.find((c) => c.version === chosen)?.installed ?? false;
  const go = () => {
    if (!chosen) return;
    onClose();
    void install(tool.id, chosen);
  };
  return (
    <Modal title={t('tools.changeVersionOf', { name: tool.name })} onClose={onClose}>
      {list === undefined || list === 'loading' ? (
        <Loading />
      ) : !Array.isArray(list) ? (
        <p class="field-error" role="alert">
          {list.error}
        </p>
      ) : !choices.length ? (
        <p class="muted">{t('tools.noVersions')}</p>
      ) : (
        <>
          <div class="version-choices" role="radiogroup" aria-label={t('tools.versionsOf', { name: tool.name })}>
            {choices.map((c) => (
              <label key={c.version} class={c.installed ? 'installed' : undefined}>
                <input type="radio" name={`version-of-${tool.id}`} value={c.version} checked={chosen === c.version} onChange={() => setChosen(c.version)} />
                <span>{choiceLabel(c)}</span>
              </label>
            ))}
          </div>
          {list.length > choices.length && <p class="hint">{t('tools.recentVersions', { n: choices.length, total: list.length })}</p>}
        </>
      )}
      <div class="dialog-actions">
        <button class="primary" disabled={!chosen || busy} onClick={go}>
          {chosen ? t(again ? 'tools.reinstallVersion' : 'tools.installVersion', { version: chosen }) : t('tools.pickVersion')}
        </button>
        <button onClick={onClose}>{t('common.cancel')}</button>
      </div>
    </Modal>
  );
}
