// The git main area: the open file's diff (its hunks with stage / unstage / discard, or both
// sides in CodeMirror's merge view), the history with a commit's files and diffs, and the
// branches and remotes.
import { report } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { DiffView } from '../../kit/CodeEditor';
import { SplitPane } from '../../kit/SplitPane';
import { Empty } from '../../kit/States';
import { VirtualList } from '../../kit/VirtualList';
import { persistedSignal } from '../../kit/persisted';
import { projectPath } from '../terminals/project';
import { BranchesPane } from './Branches';
import type { ParsedDiff } from './model';
import {
  commitDiff,
  commitFiles,
  commitSel,
  discardFiles,
  hunkAction,
  loadBranches,
  loadLog,
  log,
  logLimit,
  openCommit,
  openCommitFile,
  openDiff,
  stageFiles,
  status,
  tab,
  unstageFiles,
  type GitTab,
} from './store';
import { PushDialog, pushOpen } from './sync';

type Mode = 'hunks' | 'split' | 'unified';
const mode = persistedSignal<Mode>('tarnlex.git.diffMode', 'hunks');
const MODES: [Mode, MessageKey][] = [
  ['hunks', 'git.modeHunks'],
  ['split', 'git.modeSplit'],
  ['unified', 'git.modeUnified'],
];

// A combined diff's line is added or removed when any parent's column says so.
function lineClass(l: string, marks: number): string {
  const cols = l.slice(0, marks);
  return cols.includes('+') ? 'add' : cols.includes('-') ? 'del' : l[0] === '\\' ? 'meta' : 'ctx';
}

// The hunks of one file's diff, each with the actions its group allows (none in the history).
export function Hunks(p: { parsed: ParsedDiff; actions?: ('stage' | 'unstage' | 'discard')[] }) {
  const n = p.parsed.hunks.length;
  if (p.parsed.binary) return <Empty>{t('git.binary')}</Empty>;
  if (!n) return <Empty>{t('git.noHunks')}</Empty>;
  const labels: Record<string, MessageKey> = { stage: 'git.stageHunk', unstage: 'git.unstageHunk', discard: 'git.discardHunk' };
  return (
    <div class="hunks">
      {p.parsed.hunks.map((h, i) => (
        <section key={`${i}:${h.header}`} class="hunk" role="region" aria-label={t('git.hunkOf', { i: i + 1, n })}>
          <header>
            <code>{h.header}</code>
            {h.marks === 1 && p.actions?.map((a) => (
              <button key={a} class={a === 'discard' ? 'danger' : ''} onClick={() => void hunkAction(a, i)}>
                {t(labels[a])}
              </button>
            ))}
          </header>
          <pre class="hunk-lines">
            {h.lines.map((l, j) => (
              <div key={j} class={lineClass(l, h.marks)}>
                {l || ' '}
              </div>
            ))}
          </pre>
        </section>
      ))}
      {p.parsed.cut && <p class="muted">{t('git.cut')}</p>}
    </div>
  );
}

function ChangesPane() {
  const d = openDiff.value;
  if (!d) return <Empty>{t('git.pickFile')}</Empty>;
  const actions: ('stage' | 'unstage' | 'discard')[] = d.group === 'staged' ? ['unstage'] : d.group === 'unstaged' ? ['stage', 'discard'] : [];
  const groupTitle: Record<typeof d.group, MessageKey> = { conflicted: 'git.conflicted', staged: 'git.staged', unstaged: 'git.unstaged', untracked: 'git.untracked' };
  return (
    <div class="git-diff">
      <header class="diff-head">
        <strong class="mono">{d.path}</strong>
        <span class="muted">{t(groupTitle[d.group])}</span>
        <span class="fill" />
        <div role="group" aria-label={t('git.diffMode')} class="segmented">
          {MODES.map(([m, label]) => (
            <button
              key={m}
              aria-pressed={mode.value === m}
              onClick={() => (mode.value = m)}
            >
              {t(label)}
            </button>
          ))}
        </div>
        {d.group === 'staged' ? (
          <button onClick={() => void unstageFiles([d.path])}>{t('git.unstage')}</button>
        ) : (
          <>
            {d.group === 'unstaged' && (
              <button class="danger" onClick={() => void discardFiles([d.path])}>
                {t('git.discard')}
              </button>
            )}
            <button onClick={() => void stageFiles([d.path])}>{t(d.group === 'conflicted' ? 'git.markResolved' : 'git.stage')}</button>
          </>
        )}
      </header>
      {d.note && <p class="muted diff-note">{d.note}</p>}
      <div class="diff-body">
        {mode.value === 'hunks' && d.group !== 'untracked' ? (
          <Hunks parsed={d.parsed} actions={actions} />
        ) : (
          <DiffView original={d.original} modified={d.modified} unified={mode.value === 'unified'} label={t('git.diffOf', { path: d.path })} />
        )}
      </div>
    </div>
  );
}

function CommitDetails() {
  const c = log.value[commitSel.value];
  if (!c) return <Empty>{t('git.pickCommit')}</Empty>;
  const diff = commitDiff.value;
  return (
    <div class="commit-details" aria-label={t('git.commitDetails')}>
      <header>
        <code>{c.hash}</code> <strong>{c.message}</strong>
        <p class="muted">
          {c.author} · {c.date}
        </p>
      </header>
      <ul class="list commit-files" aria-label={t('git.commitFiles')}>
        {commitFiles.value.map((f) => (
          <li key={f.path}>
            <button class={diff?.path === f.path ? 'link active' : 'link'} onClick={() => void openCommitFile(f.path).catch(report)}>
              <span class={`letter st-${f.status}`}>{f.status[0].toUpperCase()}</span> {f.path}
            </button>
          </li>
        ))}
      </ul>
      {diff && <Hunks parsed={diff.parsed} />}
    </div>
  );
}

function HistoryPane() {
  return (
    <SplitPane
      id="git-history"
      initial={420}
      label={t('git.history')}
      first={
        <div class="git-log">
          <VirtualList
            items={log.value}
            label={t('git.log')}
            rowHeight={28}
            itemKey={(c) => c.hash}
            rowLabel={(c) => c.message}
            selected={commitSel.value}
            onSelect={(i) => void openCommit(i).catch(report)}
            render={(c) => (
              <div class="commit-row">
                <code>{c.hash}</code>
                <span class="msg">{c.message}</span>
                <span class="muted">{c.author}</span>
                <time class="muted">{c.date}</time>
              </div>
            )}
          />
          {log.value.length >= logLimit.value && (
            <button
              onClick={() => {
                logLimit.value *= 4;
                void loadLog().catch(report);
              }}
            >
              {t('git.loadMore')}
            </button>
          )}
        </div>
      }
      second={<CommitDetails />}
    />
  );
}

const TABS: [GitTab, MessageKey][] = [
  ['changes', 'git.tabChanges'],
  ['history', 'git.history'],
  ['branches', 'git.tabBranches'],
];

export function showTab(which: GitTab): void {
  tab.value = which;
  if (which === 'history') void loadLog().catch(report);
  if (which === 'branches') void loadBranches().catch(report);
}

export function GitMain() {
  if (!projectPath.value) return <Empty>{t('git.noProject')}</Empty>;
  if (status.value && !status.value.is_repo) return <Empty>{t('git.notRepo')}</Empty>;
  return (
    <div class="git-main">
      <div role="tablist" class="subtabs" aria-label={t('git.sections')}>
        {TABS.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab.value === id} class={tab.value === id ? 'active' : ''} onClick={() => showTab(id)}>
            {t(label)}
          </button>
        ))}
      </div>
      <div class="git-pane">
        {tab.value === 'changes' && <ChangesPane />}
        {tab.value === 'history' && <HistoryPane />}
        {tab.value === 'branches' && <BranchesPane />}
      </div>
      {pushOpen.value && <PushDialog />}
    </div>
  );
}
