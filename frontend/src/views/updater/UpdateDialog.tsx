// The update dialog: the new version and its notes, the sources with their probes, the
// download with pause, resume and cancel, then the install of the verified package.
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { coreText } from '../../ipc/core-texts';
import { lazyComponent } from '../../kit/lazy';
import { Modal } from '../../kit/Modal';
import {
  cancelDownload,
  checkError,
  checkForUpdate,
  chosen,
  closeUpdate,
  formatBytes,
  installed,
  installing,
  installUpdate,
  pauseDownload,
  phase,
  probeMs,
  probes,
  probeSources,
  probing,
  resumeDownload,
  snapshot,
  sources,
  startDownload,
  update,
  type SourceProbe,
} from './store';

// The notes' renderer (Markdown and its sanitizer) loads when a dialog first shows notes, not at the start.
const Markdown = lazyComponent(() => import('../../kit/Markdown').then((m) => m.Markdown));

function probeText(p: SourceProbe | undefined): string {
  if (!p) return '';
  if (p.available) return t('updater.available');
  return p.reason ? coreText(p.reason) : t('updater.unknown');
}

function Sources({ rid }: { rid: number }) {
  return (
    <fieldset class="update-sources">
      <legend>{t('updater.sources')}</legend>
      {sources.value.map((s) => {
        const p = probes.value.get(s.index);
        return (
          <label key={s.index} class="update-source">
            <input type="radio" name="update-source" checked={chosen.value === s.index} onChange={() => (chosen.value = s.index)} aria-label={s.label} />
            <span class="label">{s.label}</span>
            <span class="mono url">{s.url}</span>
            <span class={p?.available ? 'ok' : p ? 'warn' : ''} role="status" aria-label={t('updater.probeOf', { label: s.label })}>
              {probeText(p)}
            </span>
          </label>
        );
      })}
      <div class="dialog-actions">
        <button disabled={probing.value} onClick={() => probeSources(rid).catch(report)}>
          {probing.value ? t('updater.probing') : t('updater.probe')}
        </button>
        {probeMs.value !== null && <span class="hint">{t('updater.probeTime', { ms: probeMs.value })}</span>}
      </div>
    </fieldset>
  );
}

function Download({ rid, version }: { rid: number; version: string }) {
  const s = snapshot.value?.version === version ? snapshot.value : null;
  const status = s?.status ?? 'idle';
  const fraction = s && s.total ? s.downloaded / s.total : null;
  return (
    <section class="update-download" aria-label={t('updater.download')}>
      {s && status !== 'idle' && (
        <>
          <progress max={1} value={fraction ?? undefined} aria-label={t('updater.progress')} />
          <p role="status" aria-label={t('updater.state')}>
            {t(`updater.status.${status}`)} · {formatBytes(s.downloaded)}
            {s.total !== null && ` / ${formatBytes(s.total)}`}
            {status === 'downloading' && s.speed > 0 && ` · ${formatBytes(s.speed)}/s`} · {s.sourceLabel}
          </p>
          {s.error && (
            <p class="field-error" role="alert">
              {coreText(s.error)}
            </p>
          )}
        </>
      )}
      <div class="dialog-actions">
        {(status === 'idle' || status === 'failed') && (
          <button class="primary" onClick={() => startDownload(rid).catch(report)}>
            {t('updater.start')}
          </button>
        )}
        {status === 'downloading' && <button onClick={() => pauseDownload().catch(report)}>{t('updater.pause')}</button>}
        {status === 'paused' && (
          <button class="primary" onClick={() => resumeDownload(rid).catch(report)}>
            {t('updater.resume')}
          </button>
        )}
        {(status === 'downloading' || status === 'paused' || status === 'failed' || status === 'done') && (
          <button onClick={() => cancelDownload().catch(report)}>{t('updater.cancel')}</button>
        )}
        {status === 'done' && (
          <button class="primary" disabled={installing.value || installed.value} onClick={() => installUpdate(rid).catch(report)}>
            {installing.value ? t('updater.installing') : t('updater.install')}
          </button>
        )}
      </div>
      {installed.value && <p role="status">{t('updater.installed')}</p>}
    </section>
  );
}

export function UpdateDialog() {
  if (phase.value === 'closed') return null;
  const close = () => void closeUpdate();
  const u = update.value;
  return (
    <Modal title={t('updater.title')} onClose={close} wide>
      {phase.value === 'checking' && <p role="status">{t('updater.checking')}</p>}
      {phase.value === 'latest' && <p role="status">{t('updater.latest')}</p>}
      {phase.value === 'failed' && (
        <p class="field-error" role="alert">
          {checkError.value}
        </p>
      )}
      {phase.value === 'found' && u && (
        <>
          <p role="status" aria-label={t('updater.newVersion')}>
            {t('updater.found', { version: u.version, current: u.currentVersion })}
            {u.date && ` · ${u.date.slice(0, 10)}`}
          </p>
          {u.body && (
            <section class="update-notes" aria-label={t('updater.notes')}>
              <Markdown text={u.body} />
            </section>
          )}
          <Sources rid={u.rid} />
          <Download rid={u.rid} version={u.version} />
        </>
      )}
      <div class="dialog-actions">
        {phase.value !== 'checking' && phase.value !== 'found' && <button onClick={() => void checkForUpdate()}>{t('updater.checkAgain')}</button>}
        <button onClick={close}>{t('updater.close')}</button>
      </div>
    </Modal>
  );
}
