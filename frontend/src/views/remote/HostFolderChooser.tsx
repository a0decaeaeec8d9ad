// A folder of a host chosen by browsing the host itself, for the folder fields of a remote
// workspace: folders only, up and into, a new folder, and a typed path checked on the host (and
// made there once the person says so).
import { useEffect, useState } from 'preact/hooks';

import { confirm, prompt } from '../../app/dialogs';
import { errorText } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, type Reply } from '../../ipc/invoke';
import { Modal } from '../../kit/Modal';

type Listing = Reply<'RemoteDirListing'>;

export function HostFolderChooser(p: { hostId: string; start: string; title: string; onPick: (path: string) => void; onClose: () => void }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const open = async (path: string) => {
    try {
      const l = await invoke('list_remote_directory', { hostId: p.hostId, path });
      setListing(l);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => void open(p.start), [p.hostId]);
  const go = async (typed: string) => {
    const path = typed.trim();
    try {
      if (!(await invoke('check_remote_directory_exists', { hostId: p.hostId, path }))) {
        if (!(await confirm(t('remote.folderMissing', { path }), undefined, { okLabel: t('remote.makeFolder') }))) return;
        await invoke('ensure_remote_directory', { hostId: p.hostId, path });
      }
      await open(path);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const makeDir = async (parentPath: string) => {
    const name = await prompt(t('remote.newFolder'), t('remote.name'));
    if (name === null) return;
    try {
      await open(await invoke('create_remote_directory', { hostId: p.hostId, parentPath, name }));
    } catch (e) {
      setError(errorText(e));
    }
  };
  const folders = listing?.entries.filter((e) => e.isDir) ?? [];
  return (
    <Modal title={p.title} onClose={p.onClose} wide>
      <div class="path-bar">
        <button aria-label={t('remote.up')} disabled={!listing?.parent} onClick={() => listing?.parent && void open(listing.parent)}>
          ↑
        </button>
        {/* Keyed by the folder shown, so the field follows the listing until the person types. */}
        <input class="mono" aria-label={t('remote.folderOnHost')} key={listing?.cwd} defaultValue={listing?.cwd ?? p.start} onKeyDown={(e) => e.key === 'Enter' && void go(e.currentTarget.value)} />
      </div>
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      <ul class="list host-folders" aria-label={listing ? t('remote.foldersIn', { path: listing.cwd }) : t('remote.foldersOnHost')}>
        {folders.map((f) => (
          <li key={f.path}>
            <button class="link" onClick={() => void open(f.path)}>
              ▸ {f.name}
            </button>
          </li>
        ))}
      </ul>
      <div class="dialog-actions">
        <button class="primary" disabled={!listing} onClick={() => listing && p.onPick(listing.cwd)}>
          {t('remote.chooseThisFolder')}
        </button>
        <button disabled={!listing} onClick={() => listing && void makeDir(listing.cwd)}>
          {t('remote.newFolder')}
        </button>
        <button onClick={p.onClose}>{t('common.cancel')}</button>
      </div>
    </Modal>
  );
}
