// The usage report of a period: previewed as Markdown and saved to a file the user names. The
// report's texts are the core's own.
import { signal } from '@preact/signals';

import { prompt } from '../../app/dialogs';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { TextField } from '../../kit/fields';
import { Markdown } from '../../kit/Markdown';
import { defaultPeriod, periodError } from './usage-model';

const period = defaultPeriod(new Date());
const start = signal(period.start);
const end = signal(period.end);
const preview = signal<string | null>(null);
const busy = signal(false);

function checked(): boolean {
  return periodError(start.value, end.value) === null;
}

async function showPreview(): Promise<void> {
  if (!checked()) return;
  busy.value = true;
  try {
    preview.value = await invoke('preview_report', { startDate: start.value, endDate: end.value });
  } catch (e) {
    report(e);
  } finally {
    busy.value = false;
  }
}

// Prefilled with a file in the folder above Claude Code's (the home folder unless moved).
async function save(): Promise<void> {
  if (!checked()) return;
  // Only to prefill the path: without it the suggestion is the bare file name.
  const claudeHome = await invoke('get_claude_home_dir').catch(() => '');
  const folder = claudeHome.replace(/\/[^/]*\/?$/, '');
  const suggested = `${folder ? folder + '/' : ''}usage-report-${start.value}-${end.value}.md`;
  const savePath = await prompt(t('report.saveTitle'), t('report.savePath'), suggested, { okLabel: t('report.saveOk'), required: true });
  if (!savePath) return;
  if (!savePath.startsWith('/')) return report(t('report.absolutePath'));
  busy.value = true;
  try {
    await invoke('generate_report', { startDate: start.value, endDate: end.value, savePath });
    toast(t('report.saved', { path: savePath }));
  } catch (e) {
    report(e);
  } finally {
    busy.value = false;
  }
}

export function ReportPanel() {
  const error = periodError(start.value, end.value);
  const message = error === 'format' ? t('report.badFormat') : error === 'order' ? t('report.badOrder') : null;
  return (
    <section class="usage-report" aria-label={t('report.title')}>
      <h3>{t('report.title')}</h3>
      <div class="report-form">
        <TextField label={t('report.start')} value={start.value} mono onInput={(v) => (start.value = v.trim())} onEnter={() => void showPreview()} />
        <TextField label={t('report.end')} value={end.value} mono error={message} onInput={(v) => (end.value = v.trim())} onEnter={() => void showPreview()} />
        <button type="button" disabled={busy.value || !!error} onClick={() => void showPreview()}>
          {t('report.preview')}
        </button>
        <button type="button" disabled={busy.value || !!error} onClick={() => void save()}>
          {t('report.save')}
        </button>
      </div>
      {preview.value !== null && (
        <div class="report-preview" role="region" aria-label={t('report.previewLabel')}>
          <Markdown text={preview.value} />
        </div>
      )}
    </section>
  );
}
