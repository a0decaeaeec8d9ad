// Import from another instance: choose the instance, see what it holds with a note for each
// profile (why one cannot come, which login replaces one already here), tick and import; the
// counts and every problem are shown when it ends.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';

import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { coreText } from '../../ipc/core-texts';
import { Modal } from '../../kit/Modal';
import { Empty } from '../../kit/States';
import { Table } from '../../kit/Table';
import {
  initialSelection,
  listInstances,
  previewImport,
  runImport,
  type ImportableInstance,
  type ImportItem,
  type ImportPreview,
  type ImportResult,
} from './store';

export const importDialogOpen = signal(false);

function itemNote(item: ImportItem): string {
  if (!item.can_import) return item.reason ?? '';
  return item.already_exists ? t('instances.replaces') : '';
}

function Preview(p: { preview: ImportPreview; onDone: (r: ImportResult) => void }) {
  const [chosen, setChosen] = useState(() => initialSelection(p.preview.items));
  const [busy, setBusy] = useState(false);
  const toggle = (id: string, on: boolean) => {
    const next = new Set(chosen);
    if (on) next.add(id);
    else next.delete(id);
    setChosen(next);
  };
  const start = async () => {
    setBusy(true);
    try {
      const ids = p.preview.items.filter((i) => chosen.has(i.import_id)).map((i) => i.import_id);
      p.onDone(await runImport(p.preview.source, ids));
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
    }
  };
  if (p.preview.items.length === 0) return <Empty>{t('instances.nothingThere')}</Empty>;
  return (
    <>
      <Table<ImportItem>
        label={t('instances.items')}
        rowKey={(i) => i.import_id}
        rows={p.preview.items}
        columns={[
          {
            title: t('instances.pick'),
            cell: (i) => (
              <input
                type="checkbox"
                aria-label={t('instances.pickOf', { name: i.name })}
                disabled={!i.can_import}
                checked={chosen.has(i.import_id)}
                onChange={(e) => toggle(i.import_id, e.currentTarget.checked)}
              />
            ),
          },
          { title: t('instances.name'), cell: (i) => i.name },
          { title: t('instances.tool'), cell: (i) => i.tool_id },
          { title: t('instances.detail'), cell: (i) => i.detail ?? '' },
          { title: t('instances.note'), cell: (i) => itemNote(i) },
        ]}
      />
      <div class="actions">
        <button class="primary" disabled={busy || chosen.size === 0} onClick={() => void start()}>
          {t('instances.importCount', { n: chosen.size })}
        </button>
      </div>
    </>
  );
}

function Outcome(p: { result: ImportResult }) {
  const r = p.result;
  return (
    <section aria-label={t('instances.outcome')}>
      <p role="status">{t('instances.counts', { imported: r.imported_count, replaced: r.replaced_count, skipped: r.skipped_count })}</p>
      {r.errors.length > 0 && (
        <ul aria-label={t('instances.problems')} class="field-error">
          {r.errors.map((e, i) => (
            <li key={i}>{e}</li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function ImportDialog() {
  const open = importDialogOpen.value;
  const [instances, setInstances] = useState<ImportableInstance[] | null>(null);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);
  useEffect(() => {
    if (!open) return;
    setInstances(null);
    setPreview(null);
    setResult(null);
    listInstances().then(setInstances, report);
  }, [open]);
  if (!open) return null;
  const choose = (from: ImportableInstance) => {
    setResult(null);
    previewImport(from).then(setPreview, report);
  };
  const done = (r: ImportResult) => {
    setResult(r);
    toast(t('instances.counts', { imported: r.imported_count, replaced: r.replaced_count, skipped: r.skipped_count }));
  };
  return (
    <Modal title={t('instances.import')} wide onClose={() => (importDialogOpen.value = false)}>
      {instances === null ? (
        <p>…</p>
      ) : instances.length === 0 ? (
        <Empty>{t('instances.noneFound')}</Empty>
      ) : (
        <nav class="group-nav" aria-label={t('instances.sources')}>
          {instances.map((i) => (
            <button
              key={`${i.crossEnv}-${i.instance_id}`}
              aria-current={preview?.source.label === i.label ? 'true' : undefined}
              title={i.db_path}
              onClick={() => choose(i)}
            >
              {coreText(i.label)}
            </button>
          ))}
        </nav>
      )}
      {preview && !result && <Preview key={preview.source.label} preview={preview} onDone={done} />}
      {result && <Outcome result={result} />}
      <div class="actions">
        <button onClick={() => (importDialogOpen.value = false)}>{t('common.close')}</button>
      </div>
    </Modal>
  );
}
