// Sync in Settings: export and import a sync file (asking for the password when the file needs
// one), the preview of what an export holds, share texts, and WebDAV test / preview / push /
// pull with the warning before an encrypted copy is overwritten in the clear.
import { useEffect, useState } from 'preact/hooks';

import { confirm } from '../../app/dialogs';
import { errorText, report, toast } from '../../app/toasts';
import { workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { CommandRejected } from '../../ipc/bridge';
import { invoke, type Reply } from '../../ipc/invoke';
import { Facts, type Fact } from '../../kit/Facts';
import { CheckField, SelectField, TextField } from '../../kit/fields';
import { Table } from '../../kit/Table';
import { partLabel, syncCountFacts, webdavInfoFacts } from './facts';
import { DEFAULT_SCOPE, heldParts, refusalCode, SCOPE_KEYS, type SyncScope } from './model';

type Mode = 'merge' | 'overwrite';

const codeOf = (e: unknown) => (e instanceof CommandRejected ? refusalCode(e.value) : null);

function PasswordField(p: { label: string; value: string; onInput: (v: string) => void; error?: string | null }) {
  return (
    <label class="field">
      <span class="label">{p.label}</span>
      <input type="password" autocomplete="new-password" value={p.value} onInput={(e) => p.onInput(e.currentTarget.value)} aria-invalid={!!p.error} />
      {p.error && (
        <span class="field-error" role="alert">
          {p.error}
        </span>
      )}
    </label>
  );
}

function ScopeForm({ scope, onChange }: { scope: SyncScope; onChange: (s: SyncScope) => void }) {
  return (
    <fieldset class="scope" aria-label={t('sync.scope')}>
      <legend>{t('sync.scope')}</legend>
      {SCOPE_KEYS.map((k) => (
        <CheckField key={k} label={t(`sync.part.${k}`)} checked={scope[k]} onChange={(v) => onChange({ ...scope, [k]: v })} />
      ))}
    </fieldset>
  );
}

function FileSync({ scope }: { scope: SyncScope }) {
  const [exportPath, setExportPath] = useState('');
  const [exportPassword, setExportPassword] = useState('');
  const [importPath, setImportPath] = useState('');
  const [importPassword, setImportPassword] = useState('');
  const [mode, setMode] = useState<Mode>('merge');
  const [needPassword, setNeedPassword] = useState<string | null>(null);
  const [imported, setImported] = useState<Reply<'SyncImportResult'> | null>(null);
  const doExport = () =>
    invoke('export_sync_data', { scope, filePath: exportPath.trim(), encryptionPassword: exportPassword || null }).then(
      () => toast(t('sync.exported', { path: exportPath.trim() })),
      (e) => report(e),
    );
  const doImport = async () => {
    try {
      setImported(await invoke('import_sync_data', { filePath: importPath.trim(), mode, encryptionPassword: importPassword || null, scope }));
      setNeedPassword(null);
      toast(t('sync.imported'));
    } catch (e) {
      if (codeOf(e) === 'NEED_PASSWORD') setNeedPassword(errorText(e));
      else report(e);
    }
  };
  return (
    <>
      <section aria-label={t('sync.export')}>
        <h3>{t('sync.export')}</h3>
        <TextField label={t('sync.exportPath')} value={exportPath} onInput={setExportPath} mono placeholder="/home/…/tarnlex-sync.json" />
        <PasswordField label={t('sync.password')} value={exportPassword} onInput={setExportPassword} />
        <button class="primary" disabled={!exportPath.trim()} onClick={() => void doExport()}>
          {t('sync.exportAction')}
        </button>
      </section>
      <section aria-label={t('sync.import')}>
        <h3>{t('sync.import')}</h3>
        <TextField label={t('sync.importPath')} value={importPath} onInput={setImportPath} mono />
        <SelectField<Mode> label={t('sync.mode')} value={mode} options={[{ value: 'merge', label: t('sync.mode.merge') }, { value: 'overwrite', label: t('sync.mode.overwrite') }]} onChange={setMode} />
        <PasswordField label={t('sync.importPassword')} value={importPassword} onInput={setImportPassword} error={needPassword} />
        <button class="primary" disabled={!importPath.trim()} onClick={() => void doImport()}>
          {t('sync.importAction')}
        </button>
        {imported && <Facts label={t('sync.importResult')} facts={syncCountFacts(imported)} />}
      </section>
    </>
  );
}

function Share({ scope }: { scope: SyncScope }) {
  const [payload, setPayload] = useState('');
  const [held, setHeld] = useState<ReturnType<typeof heldParts> | null>(null);
  const [mode, setMode] = useState<Mode>('merge');
  // The text is copied, never shown: it carries keys.
  const copy = async () => {
    try {
      const text = await invoke('share_settings_export', { scope });
      await invoke('write_clipboard_text', { text });
      toast(t('sync.shareCopied'));
    } catch (e) {
      report(e);
    }
  };
  const preview = () => invoke('share_settings_preview', { payload: payload.trim() }).then((d) => setHeld(heldParts(d.data)), report);
  const doImport = () =>
    invoke('share_settings_import', { payload: payload.trim(), mode, targetWorkspaceId: workspace.value }).then(
      () => toast(t('sync.imported')),
      (e) => report(e),
    );
  return (
    <section aria-label={t('sync.share')}>
      <h3>{t('sync.share')}</h3>
      <button onClick={() => void copy()}>{t('sync.shareCopy')}</button>
      <label class="field">
        <span class="label">{t('sync.sharePaste')}</span>
        <input type="password" autocomplete="off" value={payload} onInput={(e) => setPayload(e.currentTarget.value)} />
      </label>
      <div class="section-actions">
        <button disabled={!payload.trim()} onClick={() => void preview()}>
          {t('sync.sharePreview')}
        </button>
        <SelectField<Mode> label={t('sync.mode')} value={mode} options={[{ value: 'merge', label: t('sync.mode.merge') }, { value: 'overwrite', label: t('sync.mode.overwrite') }]} onChange={setMode} />
        <button class="primary" disabled={!payload.trim()} onClick={() => void doImport()}>
          {t('sync.shareImport', { workspace: workspace.value })}
        </button>
      </div>
      {held && (
        <Table
          label={t('sync.shareHolds')}
          rowKey={(r) => r.part}
          rows={held}
          columns={[
            { title: t('sync.part'), cell: (r) => partLabel(r.part) },
            { title: t('sync.count'), cell: (r) => String(r.count) },
            { title: t('sync.names'), cell: (r) => r.names.join(', ') },
          ]}
        />
      )}
    </section>
  );
}

function WebDav({ scope }: { scope: SyncScope }) {
  const [url, setUrl] = useState('');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [encryption, setEncryption] = useState('');
  const [insecure, setInsecure] = useState(false);
  const [mode, setMode] = useState<Mode>('merge');
  const [busy, setBusy] = useState<string | null>(null);
  const [result, setResult] = useState<{ label: string; facts: Fact[] } | null>(null);
  const base = () => ({ url: url.trim(), username: user, password, acceptInvalidCerts: insecure });
  // A step that answers with a record shows it below the buttons; the others say they are done.
  const step = async <T,>(what: string, fn: () => Promise<T>, facts?: (value: NonNullable<T>) => Fact[]) => {
    setBusy(what);
    try {
      const value = await fn();
      setResult(facts && value != null ? { label: what, facts: facts(value) } : null);
      toast(t('sync.webdavDone', { what }));
    } catch (e) {
      report(e, what);
    } finally {
      setBusy(null);
    }
  };
  const push = async (allowPlaintextOverwrite = false): Promise<unknown> => {
    try {
      return await invoke('webdav_push', { ...base(), scope, encryptionPassword: encryption || null, allowPlaintextOverwrite });
    } catch (e) {
      if (codeOf(e) !== 'PLAINTEXT_DOWNGRADE' || allowPlaintextOverwrite) throw e;
      if (!(await confirm(t('sync.downgradeTitle'), errorText(e), { danger: true, okLabel: t('sync.downgradeOk') }))) return null;
      return push(true);
    }
  };
  return (
    <section aria-label="WebDAV">
      <h3>WebDAV</h3>
      <TextField label={t('sync.webdavUrl')} value={url} onInput={setUrl} mono placeholder="https://…/dav/" />
      <TextField label={t('sync.webdavUser')} value={user} onInput={setUser} />
      <PasswordField label={t('sync.webdavPassword')} value={password} onInput={setPassword} />
      <PasswordField label={t('sync.password')} value={encryption} onInput={setEncryption} />
      <CheckField label={t('sync.webdavInsecure')} checked={insecure} onChange={setInsecure} />
      <SelectField<Mode> label={t('sync.mode')} value={mode} options={[{ value: 'merge', label: t('sync.mode.merge') }, { value: 'overwrite', label: t('sync.mode.overwrite') }]} onChange={setMode} />
      <div class="section-actions">
        <button disabled={!!busy || !url.trim()} onClick={() => void step(t('sync.webdavTest'), () => invoke('webdav_test_connection', base()))}>
          {t('sync.webdavTest')}
        </button>
        <button disabled={!!busy || !url.trim()} onClick={() => void step(t('sync.webdavPreview'), () => invoke('webdav_preview', { ...base(), encryptionPassword: encryption || null }), webdavInfoFacts)}>
          {t('sync.webdavPreview')}
        </button>
        <button disabled={!!busy || !url.trim()} onClick={() => void step(t('sync.webdavPush'), () => push())}>
          {t('sync.webdavPush')}
        </button>
        <button disabled={!!busy || !url.trim()} onClick={() => void step(t('sync.webdavPull'), () => invoke('webdav_pull', { ...base(), mode, encryptionPassword: encryption || null, scope }), syncCountFacts)}>
          {t('sync.webdavPull')}
        </button>
      </div>
      {busy && <progress aria-label={busy} />}
      {result && <Facts label={result.label} facts={result.facts} />}
    </section>
  );
}

export function SyncPage() {
  const [scope, setScope] = useState<SyncScope>(DEFAULT_SCOPE);
  const [preview, setPreview] = useState<Reply<'SyncPreview'> | null>(null);
  useEffect(() => {
    invoke('get_sync_preview').then(setPreview, report);
  }, []);
  return (
    <div class="sync-page">
      <h3>{t('sync.preview')}</h3>
      {preview && <Facts label={t('sync.preview')} facts={syncCountFacts(preview)} />}
      <ScopeForm scope={scope} onChange={setScope} />
      <FileSync scope={scope} />
      <Share scope={scope} />
      <WebDav scope={scope} />
    </div>
  );
}
