// Another tool's API profiles brought over as new profiles of this one (Pi): each candidate with
// the provider it would get here, or why the core will not carry it over. An import activates
// nothing; the list of this tool's profiles shows the new one.
import { useState } from 'preact/hooks';

import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { Empty } from '../../kit/States';
import { Table } from '../../kit/Table';
import { toolName } from '../tools/store';
import type { CrossImportApi, CrossImportCandidate, Ws } from './tools';

export function CrossImport({ api, ws, onImported }: { api: CrossImportApi; ws: Ws; onImported: () => void }) {
  const [rows, setRows] = useState<CrossImportCandidate[] | null>(null);
  const load = () => api.candidates(ws).then(setRows, report);
  const importOne = async (c: CrossImportCandidate) => {
    try {
      const r = await api.import([{ sourceProfileId: c.sourceProfileId, targetProvider: c.targetProvider!, displayName: c.sourceName }], ws);
      if (r.errors.length) report(r.errors.join('\n'));
      if (r.created.length) {
        toast(t('agents.crossImported', { name: c.sourceName }));
        onImported();
      }
    } catch (e) {
      report(e);
    }
  };
  if (rows === null) return <button onClick={() => void load()}>{t('agents.crossImport')}</button>;
  return (
    <section aria-label={t('agents.crossImport')}>
      <h4>{t('agents.crossImport')}</h4>
      {!rows.length ? (
        <Empty>{t('agents.crossNone')}</Empty>
      ) : (
        <Table
          label={t('agents.crossImport')}
          rowKey={(c) => c.sourceProfileId}
          rows={rows}
          columns={[
            { title: t('agents.crossSource'), cell: (c) => `${c.sourceName} · ${toolName(c.sourceToolId)}` },
            { title: t('agents.provider'), cell: (c) => c.targetProvider ?? c.blockedReason ?? '' },
            {
              title: '',
              cell: (c) =>
                c.targetProvider && (
                  <button aria-label={t('agents.crossImportOf', { name: c.sourceName })} onClick={() => void importOne(c)}>
                    {t('agents.crossImportOne')}
                  </button>
                ),
            },
          ]}
        />
      )}
    </section>
  );
}
