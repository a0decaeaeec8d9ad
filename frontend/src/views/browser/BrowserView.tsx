// The Browser area of the main window: the bar of the tabs (the pages themselves show in the
// browser window), the active tab's recording (replay, clear, export), the last design pick with
// its picture, and the downloads.
import { useEffect } from 'preact/hooks';

import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { Empty } from '../../kit/States';
import { BrowserBar } from './BrowserBar';
import {
  activeTab,
  capturePick,
  clearRecording,
  downloads,
  ensureHostWindow,
  hostPlace,
  lastPick,
  loadRecording,
  pickPicture,
  recording,
  replayRecording,
} from './store';

function RecordingPanel() {
  const tab = activeTab();
  const label = tab && !tab.blank && !tab.dormant ? tab.childLabel : null;
  useEffect(() => {
    recording.value = null;
    if (label) loadRecording(label).catch(report);
  }, [label]);
  const rec = recording.value;
  const name = t('browser.recording');
  return (
    <section class="browser-panel" aria-label={name}>
      <h3>{name}</h3>
      {!label ? (
        <Empty>{t('browser.noLiveTab')}</Empty>
      ) : (
        <>
          <div class="row">
            <button onClick={() => loadRecording(label).catch(report)}>{t('browser.refresh')}</button>
            <button
              disabled={!rec?.actions.length}
              onClick={() =>
                replayRecording(label)
                  .then((r) => toast(r.ok ? t('browser.replayDone') : t('browser.replayFailed'), r.ok ? 'info' : 'error'))
                  .catch(report)
              }
            >
              {t('browser.replay')}
            </button>
            <button disabled={!rec?.actions.length} onClick={() => clearRecording(label).catch(report)}>
              {t('browser.clear')}
            </button>
            <button
              disabled={!rec?.actions.length}
              onClick={() => navigator.clipboard.writeText(rec?.playwright ?? '').then(() => toast(t('browser.exported')), report)}
            >
              {t('browser.export')}
            </button>
          </div>
          <p class="hint" aria-label={t('browser.actionCount')}>{t('browser.actions', { n: rec?.actions.length ?? 0 })}</p>
          {!!rec?.actions.length && <pre class="browser-export mono" aria-label={t('browser.exportText')}>{rec.playwright}</pre>}
        </>
      )}
    </section>
  );
}

function PickPanel() {
  const pick = lastPick.value;
  if (!pick) return null;
  const name = t('browser.pick');
  return (
    <section class="browser-panel" aria-label={name}>
      <h3>{name}</h3>
      <dl class="summary">
        <dt>{t('browser.selector')}</dt>
        <dd class="mono" aria-label={t('browser.selector')}>{pick.selector}</dd>
        <dt>{t('browser.pageUrl')}</dt>
        <dd class="mono">{pick.url}</dd>
      </dl>
      <pre class="browser-export mono">{pick.html}</pre>
      <button onClick={() => capturePick(pick).catch(report)}>{t('browser.capturePick')}</button>
      {pickPicture.value && <p class="mono hint">{pickPicture.value}</p>}
    </section>
  );
}

function DownloadsPanel() {
  const name = t('browser.downloads');
  const list = downloads.value;
  return (
    <section class="browser-panel" aria-label={name}>
      <h3>{name}</h3>
      {!list.length ? (
        <Empty>{t('browser.noDownloads')}</Empty>
      ) : (
        <ul class="browser-downloads">
          {list.map((d) => (
            <li key={`${d.label}-${d.url}-${d.phase}`}>
              <span class="mono">{d.fileName}</span>{' '}
              <span class="hint">
                {d.phase === 'started' ? t('browser.downloading') : d.success ? t('browser.downloaded') : t('browser.downloadFailed')}
              </span>
              <div class="hint mono">{d.path}</div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

const HOST_PLACE_TEXT = { beside: 'browser.windowBeside', front: 'browser.windowInFront', desktop: 'browser.windowPlacedByDesktop' } as const;

export function BrowserMain() {
  return (
    <div class="browser-view">
      <BrowserBar />
      <div class="browser-panels">
        <div class="row">
          <button onClick={() => ensureHostWindow().catch(report)}>{t('browser.showWindow')}</button>
          {hostPlace.value && (
            <span class="hint" role="note" aria-label={t('browser.windowWhereLabel')}>
              {t(HOST_PLACE_TEXT[hostPlace.value])}
            </span>
          )}
        </div>
        <RecordingPanel />
        <PickPanel />
        <DownloadsPanel />
      </div>
    </div>
  );
}
