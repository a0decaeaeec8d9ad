// The files of the connected host over SFTP: one folder at a time (a virtual list, so a folder
// of thousands stays fast), upload and download with progress and cancel, new folder, rename,
// chmod, delete (asked first), a new empty file, text files opened in the editor and saved back,
// and pictures shown.
import { useEffect, useState } from 'preact/hooks';

import { confirm, prompt } from '../../app/dialogs';
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { expandFolder } from '../../kit/folder';
import { invoke } from '../../ipc/invoke';
import { CodeEditor } from '../../kit/CodeEditor';
import { Empty, ErrorState, Loading } from '../../kit/States';
import { VirtualList } from '../../kit/VirtualList';
import { fraction, modeOctal, parentOf, type RemoteHost, type SftpEntry } from './model';
import { isPicture } from '../files/store';
import { fileAction, folder, folderOf, listDir, newFile, openFile, openPicture, openText, reloadDir, saveText, showPicture, transfers } from './store';

const sizeText = (n: number) => (n < 1024 ? `${n} B` : n < 1 << 20 ? `${(n / 1024).toFixed(1)} KiB` : `${(n / (1 << 20)).toFixed(1)} MiB`);

async function upload(dir: string): Promise<void> {
  const paths = await prompt(t('remote.upload'), t('remote.localFiles'), '', { multiline: true });
  if (paths === null) return;
  const list = paths.split('\n').map((p) => p.trim()).filter(Boolean);
  await fileAction((hostId) => invoke('sftp_upload', { hostId, localPaths: list, remoteDir: dir }));
}

async function download(e: SftpEntry): Promise<void> {
  const dir = await prompt(t('remote.downloadTo', { name: e.name }), t('remote.localFolder'));
  if (dir === null) return;
  await fileAction((hostId) => invoke('sftp_download', { hostId, remotePath: e.path, localDir: expandFolder(dir) }));
}

async function makeDir(parent: string): Promise<void> {
  const name = await prompt(t('remote.newFolder'), t('remote.name'));
  if (name !== null) await fileAction((hostId) => invoke('sftp_make_dir', { hostId, parentPath: parent, name: name.trim() }));
}

async function makeFile(parent: string): Promise<void> {
  const name = await prompt(t('remote.newFile'), t('remote.name'));
  if (name !== null) await newFile(parent, name).catch(report);
}

async function rename(e: SftpEntry): Promise<void> {
  const name = await prompt(t('remote.renameOf', { name: e.name }), t('remote.name'), e.name);
  if (name !== null && name !== e.name) await fileAction((hostId) => invoke('sftp_rename', { hostId, path: e.path, newName: name.trim() }));
}

async function chmod(e: SftpEntry): Promise<void> {
  const mode = await prompt(t('remote.chmodOf', { name: e.name }), t('remote.mode'), modeOctal(e.permissions));
  if (mode !== null) await fileAction((hostId) => invoke('sftp_chmod', { hostId, path: e.path, mode: mode.trim() }));
}

async function remove(e: SftpEntry): Promise<void> {
  if (!(await confirm(t(e.isDir ? 'remote.deleteFolderQuestion' : 'remote.deleteFileQuestion', { name: e.name }), e.path, { okLabel: t('common.delete'), danger: true }))) return;
  await fileAction((hostId) => (e.isDir ? invoke('delete_remote_path', { hostId, path: e.path }) : invoke('sftp_remove_file', { hostId, path: e.path })));
}

function activate(e: SftpEntry): void {
  if (e.isDir) void listDir(e.path);
  else if (isPicture(e.name)) showPicture(e.path).catch(report);
  else openText(e.path).catch(report);
}

function Row({ e }: { e: SftpEntry }) {
  return (
    <div class="file-row">
      <span aria-hidden="true">{e.isDir ? '▸' : e.isSymlink ? '↪' : '▫'}</span>
      <span class="name">{e.name}</span>
      <span class="muted size">{e.isDir ? '' : sizeText(e.size)}</span>
      <span class="muted mono">{e.permissions ?? ''}</span>
      <span class="row-actions">
        <button aria-label={t('remote.openOf', { name: e.name })} onClick={(ev) => (ev.stopPropagation(), activate(e))}>
          ↗
        </button>
        {!e.isDir && (
          <button aria-label={t('remote.downloadOf', { name: e.name })} onClick={(ev) => (ev.stopPropagation(), void download(e))}>
            ⤓
          </button>
        )}
        <button aria-label={t('remote.renameOf', { name: e.name })} onClick={(ev) => (ev.stopPropagation(), void rename(e))}>
          ✎
        </button>
        <button aria-label={t('remote.chmodOf', { name: e.name })} onClick={(ev) => (ev.stopPropagation(), void chmod(e))}>
          ⚿
        </button>
        <button aria-label={t('remote.deleteOf', { name: e.name })} onClick={(ev) => (ev.stopPropagation(), void remove(e))}>
          🗑
        </button>
      </span>
    </div>
  );
}

function Transfers() {
  if (!transfers.value.length) return null;
  return (
    <ul class="list transfers" aria-label={t('remote.transfers')}>
      {transfers.value.map((p) => (
        <li key={p.id} class={`transfer ${p.status}`} aria-label={`${p.name} ${t(`remote.transfer.${p.status}`)}`}>
          <span>{p.kind === 'upload' ? '⤒' : '⤓'}</span>
          <span class="name">{p.name}</span>
          {p.status === 'running' ? <progress max={1} value={fraction(p) ?? undefined} aria-label={p.name} /> : <span class="muted">{t(`remote.transfer.${p.status}`)}</span>}
          {p.status === 'running' && <button onClick={() => void invoke('sftp_transfer_cancel', { id: p.id }).catch(report)}>{t('common.cancel')}</button>}
        </li>
      ))}
    </ul>
  );
}

function Editor() {
  const f = openFile.value!;
  const [text, setText] = useState(f.text);
  useEffect(() => setText(f.text), [f]);
  return (
    <section class="remote-editor" aria-label={t('remote.editing', { path: f.path })}>
      <header class="diff-head">
        <strong class="mono">{f.path}</strong>
        <span class="fill" />
        {/* A save that ends after the editor was closed does not open it again. */}
        <button class="primary" onClick={() => void saveText(f.path, text).then((ok) => ok && openFile.value?.path === f.path && (openFile.value = { path: f.path, text }))}>
          {t('common.save')}
        </button>
        <button onClick={() => (openFile.value = null)}>{t('remote.closeFile')}</button>
      </header>
      <CodeEditor value={f.text} onChange={setText} label={t('remote.fileText', { path: f.path })} />
    </section>
  );
}

function Picture() {
  const p = openPicture.value!;
  return (
    <section class="remote-editor" aria-label={t('remote.picture', { path: p.path })}>
      <header class="diff-head">
        <strong class="mono">{p.path}</strong>
        <span class="fill" />
        <button onClick={() => (openPicture.value = null)}>{t('remote.closeFile')}</button>
      </header>
      <img class="remote-picture" src={p.url} alt={p.path} />
    </section>
  );
}

// Shown only while the host is connected: each time it appears (the tab chosen, the host
// connected or back after a reconnect) it lists the folder the tab was in, or the home.
export function FilesPane({ h }: { h: RemoteHost }) {
  const [selected, setSelected] = useState(-1);
  useEffect(() => void listDir(folderOf(h)), [h.id]);
  const f = folder.value?.hostId === h.id ? folder.value : null;
  const l = f?.listing ?? null;
  useEffect(() => setSelected(-1), [l?.cwd]);
  if (openFile.value) return <Editor />;
  if (openPicture.value) return <Picture />;
  if (!f || (!l && f.loading)) return <Loading />;
  const retry = () => void listDir(f.asked);
  if (!l) return <ErrorState text={f.error ?? ''} retry={retry} />;
  const entries = l.entries;
  const sel = Math.min(selected, entries.length - 1);
  return (
    <div class="files" aria-busy={f.loading}>
      <div class="path-bar">
        <button aria-label={t('remote.up')} disabled={l.cwd === '/'} onClick={() => void listDir(l.parent ?? parentOf(l.cwd))}>
          ↑
        </button>
        <input
          class="mono"
          aria-label={t('remote.currentFolder')}
          value={l.cwd}
          key={l.cwd}
          onKeyDown={(e) => e.key === 'Enter' && void listDir(e.currentTarget.value.trim())}
        />
        <button onClick={() => void reloadDir()}>{t('remote.refresh')}</button>
        <button onClick={() => void makeDir(l.cwd)}>{t('remote.newFolder')}</button>
        <button onClick={() => void makeFile(l.cwd)}>{t('remote.newFile')}</button>
        <button onClick={() => void upload(l.cwd)}>{t('remote.upload')}</button>
      </div>
      {f.error && <ErrorState text={f.error} retry={retry} />}
      <Transfers />
      {entries.length ? (
        <VirtualList items={entries} label={t('remote.files')} rowHeight={28} itemKey={(e) => e.path} rowLabel={(e) => e.name} selected={sel} onSelect={setSelected} onActivate={(i) => activate(entries[i])} render={(e) => <Row e={e} />} />
      ) : (
        <Empty>{t('remote.emptyFolder')}</Empty>
      )}
    </div>
  );
}
