// The git side panel: the branch with ahead/behind, the network actions, the changes in their
// three groups in one virtual list (keyboard: arrows or j/k move, s stages, u unstages, d discards) and the commit box,
// whose message an agent can write.
import { useState } from 'preact/hooks';

import { gitHost } from './commands';
import { t, type MessageKey } from '../../i18n';
import { CodeEditor } from '../../kit/CodeEditor';
import { VirtualList } from '../../kit/VirtualList';
import { ProjectField } from '../terminals/ProjectField';
import { toolName } from '../tools/store';
import { hosts } from '../remote/store';
import type { ChangeRow, Group } from './model';
import { agent, AGENTS, aiError, chooseAgent, message, stopWriting, suggestions, writeMessage, writing } from './ai-commit';
import { busy, commit, discardFiles, groups, moveSelection, path, refresh, rows, select, selected, stageFiles, status, unstageFiles } from './store';
import { fetchRemote, openPush, pullRemote } from './sync';
import { report } from '../../app/toasts';

const GROUP_TITLE: Record<Group, MessageKey> = { conflicted: 'git.conflicted', staged: 'git.staged', unstaged: 'git.unstaged', untracked: 'git.untracked' };
// What the repository is in the middle of, as the status names it.
const OPERATION: Record<string, MessageKey> = {
  merge: 'git.opMerge',
  rebase: 'git.opRebase',
  am: 'git.opAm',
  'cherry-pick': 'git.opCherryPick',
  revert: 'git.opRevert',
  bisect: 'git.opBisect',
};
const LETTER: Record<string, string> = { added: 'A', modified: 'M', deleted: 'D', renamed: 'R', copied: 'C', untracked: 'U', conflict: '!' };

function selectedRow(): ChangeRow | undefined {
  const sel = selected.value;
  return sel ? rows.value.find((r) => r.group === sel.group && r.path === sel.path) : undefined;
}

// Stage, unstage or discard the file the keyboard or a click chose.
export function stageSelected(): void {
  const r = selectedRow();
  if (r && r.group !== 'staged') void stageFiles([r.path]);
}
export function unstageSelected(): void {
  const r = selectedRow();
  if (r?.group === 'staged') void unstageFiles([r.path]);
}
export function discardSelected(): void {
  const r = selectedRow();
  if (r?.group === 'unstaged') void discardFiles([r.path]);
}

function FileRow({ row }: { row: ChangeRow }) {
  const name = row.path.split('/').pop() ?? row.path;
  const dir = row.path.slice(0, row.path.length - name.length);
  return (
    <div class="change" data-group={row.group} data-path={row.path} title={row.path}>
      <span class={`letter st-${row.status}`} aria-hidden="true">
        {LETTER[row.status] ?? '?'}
      </span>
      <span class="name">{name}</span>
      <span class="dir">{dir}</span>
      {row.additions !== undefined && (
        <span class="counts" aria-label={t('git.counts', { add: row.additions, del: row.deletions ?? 0 })}>
          +{row.additions} −{row.deletions}
        </span>
      )}
      {row.group === 'staged' ? (
        <button aria-label={t('git.unstageFile', { path: row.path })} title={t('git.unstage')} onClick={(e) => (e.stopPropagation(), void unstageFiles([row.path]))}>
          −
        </button>
      ) : (
        <>
          {row.group === 'unstaged' && (
            <button aria-label={t('git.discardFile', { path: row.path })} title={t('git.discard')} onClick={(e) => (e.stopPropagation(), void discardFiles([row.path]))}>
              ↶
            </button>
          )}
          <button
            aria-label={t(row.group === 'conflicted' ? 'git.markResolvedFile' : 'git.stageFile', { path: row.path })}
            title={t(row.group === 'conflicted' ? 'git.markResolved' : 'git.stage')}
            onClick={(e) => (e.stopPropagation(), void stageFiles([row.path]))}
          >
            ＋
          </button>
        </>
      )}
    </div>
  );
}

function GroupHeader({ group }: { group: Group }) {
  const list = groups.value[group];
  const paths = list.map((r) => r.path);
  return (
    <div class="change-group">
      <h3>
        {t(GROUP_TITLE[group])} <span class="muted">{list.length}</span>
      </h3>
      {group === 'staged' ? (
        <button onClick={(e) => (e.stopPropagation(), void unstageFiles(paths))}>{t('git.unstageAll')}</button>
      ) : (
        <button onClick={(e) => (e.stopPropagation(), void stageFiles(paths))}>{t('git.stageAll')}</button>
      )}
    </div>
  );
}

// The three groups as one virtual list: a header row, then the group's files.
type Item = { kind: 'group'; group: Group } | { kind: 'file'; row: ChangeRow };

function items(): Item[] {
  const out: Item[] = [];
  for (const group of ['conflicted', 'staged', 'unstaged', 'untracked'] as Group[]) {
    const list = groups.value[group];
    if (!list.length) continue;
    out.push({ kind: 'group', group });
    for (const row of list) out.push({ kind: 'file', row });
  }
  return out;
}

function ChangesList() {
  const list = items();
  const sel = selected.value;
  const at = sel ? list.findIndex((x) => x.kind === 'file' && x.row.group === sel.group && x.row.path === sel.path) : -1;
  // Arrows landing on a header go on to the next file that way.
  const pick = (i: number) => {
    const step = i >= at ? 1 : -1;
    for (let j = i; j >= 0 && j < list.length; j += step) {
      const x = list[j];
      if (x.kind === 'file') return select(x.row);
    }
  };
  return (
    <div
      class="changes"
      onKeyDown={(e) => {
        const fn = KEYS[e.key];
        if (!fn || e.ctrlKey || e.altKey || e.metaKey) return;
        e.preventDefault();
        fn();
      }}
    >
      <VirtualList
        items={list}
        label={t('git.changes')}
        rowHeight={26}
        itemKey={(x) => (x.kind === 'group' ? `g:${x.group}` : `${x.row.group}:${x.row.path}`)}
        rowLabel={(x) => (x.kind === 'group' ? t(GROUP_TITLE[x.group]) : x.row.path)}
        selected={at}
        onSelect={pick}
        render={(x) => (x.kind === 'group' ? <GroupHeader group={x.group} /> : <FileRow row={x.row} />)}
      />
    </div>
  );
}

// Arrows are the list's own; these are the keys of terminal git tools.
const KEYS: Record<string, () => void> = {
  j: () => moveSelection(1),
  k: () => moveSelection(-1),
  s: stageSelected,
  u: unstageSelected,
  d: discardSelected,
};

function Suggestions() {
  const list = suggestions.value;
  if (!list.length) return null;
  return (
    <ul class="ai-suggestions" aria-label={t('git.aiSuggestions')}>
      {list.map((s, i) => (
        <li key={i} aria-label={s.message.split('\n')[0]}>
          <span class="msg">{s.message.split('\n')[0]}</span>
          {!!s.files.length && <span class="muted files">{s.files.join(', ')}</span>}
          <button aria-label={t('git.aiUse', { n: i + 1 })} onClick={() => (message.value = s.message)}>
            {t('git.aiUseShort')}
          </button>
        </li>
      ))}
    </ul>
  );
}

function CommitBox() {
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    const refused = await commit(message.value);
    setError(refused);
    if (!refused) {
      message.value = '';
      suggestions.value = [];
    }
  };
  // Text put into the box from here comes back through onChange unchanged; only typing clears the errors.
  const typed = (v: string) => {
    if (v === message.value) return;
    message.value = v;
    setError(null);
    aiError.value = null;
  };
  const failure = error ?? aiError.value;
  return (
    <section class="commit-box">
      <header>
        <h2>{t('git.commitTitle')}</h2>
      </header>
      <div class="ai-row">
        <select aria-label={t('git.aiAgent')} value={agent.value} disabled={writing.value} onChange={(e) => chooseAgent(e.currentTarget.value)}>
          {AGENTS.map((id) => (
            <option key={id} value={id}>
              {toolName(id)}
            </option>
          ))}
        </select>
        {writing.value ? (
          <button onClick={stopWriting}>{t('git.aiStop')}</button>
        ) : (
          <button title={t('git.aiWriteHint')} onClick={() => void writeMessage(path())}>
            {t('git.aiWrite')}
          </button>
        )}
      </div>
      {writing.value && <progress class="git-busy" aria-label={t('git.aiWriting')} />}
      <CodeEditor value={message.value} label={t('git.commitMessage')} onChange={typed} wrap />
      {failure && (
        <p class="field-error" role="alert">
          {failure}
        </p>
      )}
      <Suggestions />
      <button class="primary" onClick={() => void run()} disabled={!groups.value.staged.length || writing.value}>
        {t('git.commit', { n: groups.value.staged.length })}
      </button>
    </section>
  );
}

export function GitSide() {
  const st = status.value;
  return (
    <div class="side-sections git-side">
      <section>
        <ProjectField
          onChange={() => {
            select(null);
            void refresh().catch(report);
          }}
        />
        {gitHost() && <p class="muted">{t('git.onHost', { host: hosts.value.find((h) => h.id === gitHost())?.alias ?? gitHost() ?? '' })}</p>}
        {st?.is_repo && (
          <p class="branch-line" aria-label={t('git.branchLine')}>
            <span class="branch">⎇ {st.branch || t('git.detached')}</span>
            {st.operation && (
              <span class="operation" role="status">
                {OPERATION[st.operation] ? t(OPERATION[st.operation]) : st.operation}
              </span>
            )}
            <span class="muted" aria-label={t('git.aheadBehind', { ahead: st.ahead, behind: st.behind })}>
              ↑{st.ahead} ↓{st.behind}
            </span>
          </p>
        )}
        {st?.is_repo && (
          <div class="git-sync">
            <button aria-label={t('git.refresh')} title={t('git.refresh')} onClick={() => void refresh().catch(report)}>
              ↻
            </button>
            <button disabled={!!busy.value} onClick={() => void fetchRemote()}>{t('git.fetch')}</button>
            <button disabled={!!busy.value} onClick={() => void pullRemote()}>{t('git.pull')}</button>
            <button disabled={!!busy.value} onClick={() => openPush()}>{t('git.push')}</button>
          </div>
        )}
        {busy.value && <progress class="git-busy" aria-label={busy.value} />}
      </section>
      {st && !st.is_repo && <p class="state empty">{t('git.notRepo')}</p>}
      {st?.is_repo && (
        <>
          <section class="grow">
            <ChangesList />
            {!rows.value.length && <p class="state empty">{t('git.clean')}</p>}
          </section>
          <CommitBox />
        </>
      )}
    </div>
  );
}
