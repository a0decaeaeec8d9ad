// Branches (create, check out, rename, delete) and remotes (add, rename, set URL, remove). Each
// value goes to the core as typed; its refusal (a name starting with "-", say) is shown as is.
import { confirm, forceIfAsked, prompt } from '../../app/dialogs';
import { toast } from '../../app/toasts';
import { t } from '../../i18n';
import { git } from './commands';
import { Table } from '../../kit/Table';
import type { GitBranch, GitRemote } from './model';
import { branchAction, branches, path, remotes } from './store';
import { fetchRemote, openPush, pullRemote } from './sync';

async function createBranch(): Promise<void> {
  const name = await prompt(t('git.newBranch'), t('git.branchName'));
  if (name === null) return;
  await branchAction(() => git('git_create_branch', { projectPath: path(), name: name.trim(), startPoint: null, checkout: true }), t('git.branchCreated', { name }));
}

// git names its forced command in the refusal of an unmerged branch in every language it speaks.
const unmerged = (refusal: string) => refusal.includes('branch -D');
// Local changes a checkout would overwrite, in git's English and Chinese words.
const wouldOverwrite = (refusal: string) => /overwritten by checkout|检出操作覆盖/.test(refusal);

const checkout = (b: GitBranch) =>
  branchAction(async () => {
    const run = (force: boolean) => git('git_checkout_branch', { projectPath: path(), name: b.name, force });
    if (await forceIfAsked(run, wouldOverwrite, t('git.checkoutDiscardQuestion', { name: b.name }), t('git.checkoutDiscard'))) toast(t('git.checkedOut', { name: b.name }));
  });

async function renameBranch(b: GitBranch): Promise<void> {
  const name = await prompt(t('git.renameBranch', { name: b.name }), t('git.branchName'), b.name);
  if (name === null || name === b.name) return;
  await branchAction(() => git('git_rename_branch', { projectPath: path(), old: b.name, newName: name.trim() }));
}

async function deleteBranch(b: GitBranch): Promise<void> {
  if (!(await confirm(t('git.deleteBranchQuestion', { name: b.name }), undefined, { okLabel: t('common.delete'), danger: true }))) return;
  const run = (force: boolean) => git('git_delete_branch', { projectPath: path(), name: b.name, force });
  await branchAction(() => forceIfAsked(run, unmerged, t('git.deleteUnmergedQuestion', { name: b.name }), t('git.deleteAnyway')));
}

async function addRemote(): Promise<void> {
  const name = await prompt(t('git.addRemote'), t('git.remoteName'), 'origin');
  if (name === null) return;
  const url = await prompt(t('git.addRemote'), t('git.remoteUrl'));
  if (url === null) return;
  await branchAction(() => git('git_add_remote', { projectPath: path(), name: name.trim(), url: url.trim() }));
}

async function renameRemote(r: GitRemote): Promise<void> {
  const name = await prompt(t('git.renameRemote', { name: r.name }), t('git.remoteName'), r.name);
  if (name === null || name === r.name) return;
  await branchAction(() => git('git_rename_remote', { projectPath: path(), oldName: r.name, newName: name.trim() }));
}

async function setUrl(r: GitRemote): Promise<void> {
  const url = await prompt(t('git.setUrl', { name: r.name }), t('git.remoteUrl'), r.url);
  if (url === null || url === r.url) return;
  await branchAction(() => git('git_set_remote_url', { projectPath: path(), name: r.name, url: url.trim() }));
}

async function removeRemote(r: GitRemote): Promise<void> {
  if (!(await confirm(t('git.removeRemoteQuestion', { name: r.name }), r.url, { okLabel: t('common.delete'), danger: true }))) return;
  await branchAction(() => git('git_remove_remote', { projectPath: path(), name: r.name }));
}

function tracking(b: GitBranch): string {
  if (!b.upstream) return '';
  return `${b.upstream}${b.ahead || b.behind ? `  ↑${b.ahead ?? 0} ↓${b.behind ?? 0}` : ''}`;
}

export function BranchesPane() {
  const local = branches.value.filter((b) => !b.is_remote);
  const remote = branches.value.filter((b) => b.is_remote);
  return (
    <div class="page git-branches">
      <header class="page-head">
        <h2>{t('git.branches')}</h2>
        <button onClick={() => void createBranch()}>{t('git.newBranch')}</button>
        <button onClick={() => void fetchRemote()}>{t('git.fetch')}</button>
        <button onClick={() => void pullRemote()}>{t('git.pull')}</button>
        <button onClick={() => openPush()}>{t('git.push')}</button>
      </header>
      <Table
        label={t('git.localBranches')}
        rows={local}
        rowKey={(b) => b.name}
        columns={[
          { title: t('git.branchName'), cell: (b) => <span class={b.is_current ? 'current' : ''}>{b.is_current ? `● ${b.name}` : b.name}</span> },
          { title: t('git.upstream'), cell: tracking, class: 'muted' },
          { title: t('git.lastCommit'), cell: (b) => b.last_commit ?? '', class: 'muted' },
          {
            title: '',
            class: 'actions',
            cell: (b) => (
              <>
                <button disabled={b.is_current} aria-label={t('git.checkoutBranch', { name: b.name })} onClick={() => void checkout(b)}>
                  {t('git.checkout')}
                </button>
                <button aria-label={t('git.renameBranch', { name: b.name })} onClick={() => void renameBranch(b)}>
                  ✎
                </button>
                <button disabled={b.is_current} aria-label={t('git.deleteBranch', { name: b.name })} onClick={() => void deleteBranch(b)}>
                  🗑
                </button>
              </>
            ),
          },
        ]}
      />
      {!!remote.length && (
        <>
          <h3>{t('git.remoteBranches')}</h3>
          <Table
            label={t('git.remoteBranches')}
            rows={remote}
            rowKey={(b) => b.name}
            columns={[
              { title: t('git.branchName'), cell: (b) => b.name },
              { title: t('git.lastCommit'), cell: (b) => b.last_commit ?? '', class: 'muted' },
            ]}
          />
        </>
      )}
      <header class="page-head">
        <h2>{t('git.remotes')}</h2>
        <button onClick={() => void addRemote()}>{t('git.addRemote')}</button>
      </header>
      <Table
        label={t('git.remotes')}
        rows={remotes.value}
        rowKey={(r) => r.name}
        columns={[
          { title: t('git.remoteName'), cell: (r) => r.name },
          { title: t('git.remoteUrl'), cell: (r) => <span class="mono">{r.url}</span> },
          {
            title: '',
            class: 'actions',
            cell: (r: GitRemote) => (
              <>
                <button aria-label={t('git.renameRemote', { name: r.name })} onClick={() => void renameRemote(r)}>
                  ✎
                </button>
                <button aria-label={t('git.setUrl', { name: r.name })} onClick={() => void setUrl(r)}>
                  {t('git.url')}
                </button>
                <button aria-label={t('git.removeRemote', { name: r.name })} onClick={() => void removeRemote(r)}>
                  🗑
                </button>
              </>
            ),
          },
        ]}
      />
    </div>
  );
}
