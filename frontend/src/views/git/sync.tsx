// Fetch, pull and push. A push first shows what it would send (commits and files, from local
// refs), then pushes the branch by an explicit refspec and can make the remote branch its upstream.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';

import { errorText, report } from '../../app/toasts';
import { t } from '../../i18n';
import { git } from './commands';
import { CheckField, SelectField, TextField } from '../../kit/fields';
import { Modal } from '../../kit/Modal';
import { Empty } from '../../kit/States';
import type { GitPushPreview } from './model';
import { branches, busy, loadBranches, network, path, remotes, status } from './store';

export const pushOpen = signal(false);

function firstRemote(): string {
  return remotes.value[0]?.name ?? '';
}

export async function fetchRemote(): Promise<void> {
  await network(t('git.fetching'), () => git('git_fetch', { projectPath: path(), remote: null }), t('git.fetched'));
}

export async function pullRemote(): Promise<void> {
  await network(t('git.pulling'), () => git('git_pull', { projectPath: path(), remote: null, branch: null, rebase: false }), t('git.pulled'));
}

export function openPush(): void {
  pushOpen.value = true;
  loadBranches().catch(report);
}

export function PushDialog() {
  const local = status.value?.branch ?? '';
  const current = branches.value.find((b) => b.is_current);
  const [remote, setRemote] = useState(firstRemote());
  const [target, setTarget] = useState(local);
  const [setUpstream, setSetUpstream] = useState(!current?.upstream);
  const [preview, setPreview] = useState<GitPushPreview | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!remote && remotes.value.length) setRemote(firstRemote());
  }, [remotes.value]);
  useEffect(() => {
    setPreview(null);
    setError(null);
    if (!remote || !local || !target.trim()) return;
    git('git_push_preview', { projectPath: path(), remote, localBranch: local, remoteBranch: target.trim() }).then(setPreview, (e) =>
      setError(errorText(e)),
    );
  }, [remote, target, local]);
  const close = () => (pushOpen.value = false);
  const push = async () => {
    const dest = target.trim();
    const ok = await network(t('git.pushing', { remote }), () => git('git_push', { projectPath: path(), remote, tags: false, refspec: `${local}:${dest}` }), t('git.pushed', { remote }));
    if (!ok) return;
    if (setUpstream) await git('git_set_branch_upstream', { projectPath: path(), branch: local, upstream: `${remote}/${dest}` }).catch(report);
    await loadBranches().catch(report);
    close();
  };
  return (
    <Modal title={t('git.pushTitle', { branch: local })} onClose={close} wide>
      {!remotes.value.length ? (
        <Empty>{t('git.noRemotes')}</Empty>
      ) : (
        <>
          <SelectField label={t('git.remote')} value={remote} options={remotes.value.map((r) => ({ value: r.name, label: `${r.name}  ${r.url}` }))} onChange={setRemote} />
          <TextField label={t('git.remoteBranch')} value={target} onInput={setTarget} mono />
          <CheckField label={t('git.setUpstream')} checked={setUpstream} onChange={setSetUpstream} />
          {error && <p class="field-error" role="alert">{error}</p>}
          {preview && (
            <section class="push-preview" role="region" aria-label={t('git.pushPreview')}>
              <p>{preview.remote_ref_exists ? t('git.previewExisting', { n: preview.commits.length, ref: `${remote}/${preview.remote_branch}` }) : t('git.previewNew', { n: preview.commits.length, ref: `${remote}/${preview.remote_branch}` })}</p>
              <ul class="list preview-commits" aria-label={t('git.previewCommits')}>
                {preview.commits.map((c) => (
                  <li key={c.hash}>
                    <code>{c.hash}</code> {c.message}
                  </li>
                ))}
              </ul>
              <p class="muted">{t('git.previewFiles', { n: preview.files.length })}</p>
            </section>
          )}
        </>
      )}
      {busy.value && <progress aria-label={busy.value} />}
      <div class="dialog-actions">
        <button class="primary" disabled={!remote || !target.trim() || !!busy.value} onClick={() => void push()}>
          {t('git.pushAction')}
        </button>
        <button onClick={close}>{t('common.cancel')}</button>
      </div>
    </Modal>
  );
}
