// Settings → Voice history: what was dictated, newest first, with the polished text beside the
// raw one; copy one, delete one, or clear them all. The history shortcut opens this page.
import { useEffect } from 'preact/hooks';

import { confirm } from '../../app/dialogs';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { Empty, Loading } from '../../kit/States';
import { clearHistory, deleteHistory, history, historyLoaded, loadHistory, type VoiceHistory } from './store';

async function copy(row: VoiceHistory): Promise<void> {
  await invoke('write_clipboard_text', { text: row.polished_text || row.raw_text });
  toast(t('voice.history.copied'));
}

export function HistoryPage() {
  useEffect(() => {
    void loadHistory().catch(report);
  }, []);
  if (!historyLoaded.value) return <Loading />;
  const rows = history.value;
  return (
    <>
      <div class="field-row">
        <button
          disabled={rows.length === 0}
          aria-label={t('voice.history.clear')}
          onClick={async () => {
            if (!(await confirm(t('voice.history.clearConfirm', { n: rows.length }), undefined, { danger: true }))) return;
            clearHistory().then((n) => toast(t('voice.history.cleared', { n })), report);
          }}
        >
          {t('voice.history.clear')}
        </button>
      </div>
      {rows.length === 0 ? (
        <Empty>{t('voice.history.empty')}</Empty>
      ) : (
        <ul class="voice-history" aria-label={t('voice.history.title')}>
          {rows.map((row) => (
            <li key={row.id} aria-label={row.polished_text || row.raw_text}>
              <div class="meta">
                {row.created_at} · {row.source}
                {row.polish_enabled && row.skill_id ? ` · ${row.skill_id}` : ''}
                {row.instance_id ? ` · instance-${row.instance_id}` : ''}
              </div>
              <div class="text">{row.polished_text || row.raw_text}</div>
              {row.polished_text && row.polished_text !== row.raw_text && <div class="raw">{row.raw_text}</div>}
              <div class="field-row">
                <button aria-label={t('voice.history.copy')} onClick={() => void copy(row).catch(report)}>
                  {t('voice.history.copy')}
                </button>
                <button aria-label={t('voice.history.delete')} onClick={() => void deleteHistory(row.id).catch(report)}>
                  {t('voice.history.delete')}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
