// The settings page of the workbench background: a picture from a path, chosen or dropped, the
// recent ones (use or delete), none, and clear.
import { useEffect, useRef } from 'preact/hooks';

import { prompt } from '../../app/dialogs';
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { addFromBlob, addFromFile, applyPreset, clearImages, current, deleteImage, images, loadImages, PRESETS, thumbs, useImage } from './store';

function name(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

export function BackgroundPage() {
  useEffect(() => {
    loadImages().catch(report);
  }, []);
  const chooser = useRef<HTMLInputElement>(null);
  const pick = async () => {
    const path = await prompt(t('background.fromFile'), t('background.filePath'));
    if (path) await addFromFile(path.trim());
  };
  return (
    <div
      class="background-page"
      onDragOver={(e) => e.dataTransfer?.types.includes('Files') && e.preventDefault()}
      onDrop={(e) => {
        const file = e.dataTransfer?.files[0];
        if (!file) return;
        e.preventDefault();
        addFromBlob(file).catch(report);
      }}
    >
      <div class="dialog-actions">
        <button class="primary" onClick={() => pick().catch(report)}>
          {t('background.fromFile')}
        </button>
        <button title={t('background.chooseHint')} onClick={() => chooser.current?.click()}>
          {t('background.choose')}
        </button>
        <input ref={chooser} type="file" accept="image/*" class="sr-only" tabIndex={-1} aria-label={t('background.chosen')}
          onChange={(e) => {
            const file = e.currentTarget.files?.[0];
            e.currentTarget.value = '';
            if (file) addFromBlob(file).catch(report);
          }} />
        <button onClick={() => useImage(null).catch(report)}>{t('background.none')}</button>
        <button class="danger" onClick={() => clearImages().catch(report)}>
          {t('background.clear')}
        </button>
      </div>
      <h3>{t('background.presets')}</h3>
      <div class="dialog-actions" role="group" aria-label={t('background.presets')}>
        {PRESETS.map((id) => (
          <button key={id} class={`preset-swatch preset-${id}`} onClick={() => applyPreset(id).catch(report)}>
            {t(`background.preset.${id}`)}
          </button>
        ))}
      </div>
      <h3>{t('background.recent')}</h3>
      {images.value.length === 0 && <p class="state empty">{t('background.empty')}</p>}
      <ul class="background-grid" aria-label={t('background.recent')}>
        {images.value.map((path) => (
          <li key={path} class={current.value === path ? 'active' : ''}>
            <button class="thumb" aria-label={t('background.use', { name: name(path) })} aria-pressed={current.value === path} onClick={() => useImage(path).catch(report)}>
              {thumbs.value.get(path) && <img src={thumbs.value.get(path)} alt="" />}
            </button>
            <button aria-label={t('background.delete', { name: name(path) })} onClick={() => deleteImage(path).catch(report)}>
              {t('common.delete')}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
