// The files area's main pane: the open file in an editor with save (Ctrl+S), a large one's head
// read-only until asked for whole, or the picture, which can be copied to the clipboard.
import { openPath, revealPath } from '../../app/opener';
import { t } from '../../i18n';
import { CodeEditor } from '../../kit/CodeEditor';
import { Empty } from '../../kit/States';
import { copyPicture, dirty, edit, HEAD_BYTES, openFile, openWhole, save } from './store';

const mib = (bytes: number) => (bytes / (1 << 20)).toFixed(1);

function languageOf(path: string): 'json' | 'markdown' | 'text' {
  if (/\.json$/i.test(path)) return 'json';
  return /\.(md|markdown)$/i.test(path) ? 'markdown' : 'text';
}

export function FilesMain() {
  const file = openFile.value;
  if (!file) return <Empty>{t('files.noFile')}</Empty>;
  return (
    <div
      class="file-pane"
      onKeyDown={(e) => {
        if (e.ctrlKey && !e.shiftKey && e.key.toLowerCase() === 's') {
          e.preventDefault();
          void save();
        }
      }}
    >
      <header class="file-header">
        <span class="mono path" title={file.path}>
          {file.path}
        </span>
        {dirty.value && (
          <span class="unsaved" role="status" aria-label={t('files.unsaved')} title={t('files.unsaved')}>
            ●
          </span>
        )}
        <span class="fill" />
        {file.image && /\.png$/i.test(file.path) && (
          <button onClick={() => void copyPicture()}>{t('files.copyPicture')}</button>
        )}
        {!file.image && file.headOf === null && (
          <button class="primary" aria-label={t('common.save')} disabled={!dirty.value} onClick={() => void save()}>
            {t('common.save')}
          </button>
        )}
        <button aria-label={t('files.openInSystem')} title={t('files.openInSystem')} onClick={() => void openPath(file.path)}>
          ↗
        </button>
        <button aria-label={t('files.reveal')} title={t('files.reveal')} onClick={() => void revealPath(file.path)}>
          ⌂
        </button>
      </header>
      {file.image ? (
        <div class="file-image">
          <img src={file.image} alt={file.path} />
        </div>
      ) : (
        <>
          {file.headOf !== null && (
            <p class="hint file-head" role="status">
              {t('files.headOnly', { shown: mib(HEAD_BYTES), total: mib(file.headOf) })}{' '}
              <button onClick={() => void openWhole()}>{t('files.openWhole')}</button>
            </p>
          )}
          <CodeEditor key={`${file.path}:${file.headOf ?? 'whole'}`} value={file.text} language={languageOf(file.path)} label={t('files.editor')} goTo={file.goTo}
            readOnly={file.headOf !== null} onChange={edit} />
        </>
      )}
    </div>
  );
}
