// The tasks area: the project folder and the scan's proposals beside the project's tasks, each
// with its state, its port and the actions on it, and on request the tasks of every project.
import { useEffect, useState } from 'preact/hooks';

import { showView } from '../../app/registry';
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { Empty, ErrorState, Loading } from '../../kit/States';
import { ProjectField } from '../terminals/ProjectField';
import { setProjectPath } from '../terminals/project';
import { tasksApi, type ProjectTask, type TaskCandidate } from './api';
import { isAdded, taskName, type TaskState } from './model';
import { openTaskDialog, TaskDialog } from './TaskDialog';
import {
  addPicked, busy, candidates, maven, freePort, load, loadPanel, move, openOutputFolder, panel, picked, ports, remove, removeAll, restart, root, runs, scan,
  setPanel, showTerminal, start, stateOf, stop, tasks, togglePick,
} from './store';

const STATE_LABEL: Record<TaskState, 'tasks.state.idle' | 'tasks.state.running' | 'tasks.state.exited' | 'tasks.state.crashed' | 'tasks.state.portBusy'> = {
  idle: 'tasks.state.idle',
  running: 'tasks.state.running',
  exited: 'tasks.state.exited',
  crashed: 'tasks.state.crashed',
  portBusy: 'tasks.state.portBusy',
};

function Candidate(p: { c: TaskCandidate; added: boolean }) {
  const { c, added } = p;
  return (
    <li class={`candidate${added ? ' added' : ''}`} title={c.command}>
      <label>
        <input
          type="checkbox"
          aria-label={taskName(c)}
          checked={added || picked.value.has(c.command)}
          disabled={added}
          onChange={() => togglePick(c.command)}
        />
        <span class="name">{taskName(c)}</span>
      </label>
      <span class="muted mono command">{c.command}</span>
      <span class="muted source">
        {c.source}
        {c.port_hint !== null && ` · :${c.port_hint}`}
        {added && ` · ${t('tasks.alreadyAdded')}`}
      </span>
    </li>
  );
}

// How the folder's Maven goals will run, so a missing mvn shows before a task fails to start.
function MavenLine() {
  const m = maven.value;
  if (!m) return null;
  const runner = m.usesWrapper ? t('tasks.mavenWrapper') : m.mvnAvailable ? t('tasks.mavenFound', { path: m.mvnPath ?? 'mvn' }) : t('tasks.mavenMissing');
  return (
    <p class={`hint${!m.usesWrapper && !m.mvnAvailable ? ' warn' : ''}`} role="note">
      {t('tasks.mavenProject', { name: [m.artifactId, m.version].filter(Boolean).join(' ') || '?' })} {runner}
      {m.modules.length > 0 && <> · {t('tasks.mavenModules', { list: m.modules.join(', ') })}</>}
      {m.profiles.length > 0 && <> · {t('tasks.mavenProfiles', { list: m.profiles.join(', ') })}</>}
    </p>
  );
}

function Candidates() {
  const found = candidates.value;
  const saved = tasks.value.state === 'ready' ? tasks.value.value : [];
  if (found.state === 'idle') return <p class="muted">{t('tasks.scanHint')}</p>;
  if (found.state === 'loading') return <Loading label={t('tasks.scanning')} />;
  if (found.state === 'error') return <ErrorState text={found.text} retry={() => void scan()} />;
  if (!found.value.length) return <><MavenLine /><Empty>{t('tasks.noCandidates')}</Empty></>;
  const fresh = found.value.filter((c) => picked.value.has(c.command) && !isAdded(c, saved)).length;
  return (
    <>
      <MavenLine />
      <ul class="list candidates" aria-label={t('tasks.candidates')}>
        {found.value.map((c) => (
          <Candidate key={c.command} c={c} added={isAdded(c, saved)} />
        ))}
      </ul>
      <button class="primary" disabled={!fresh} onClick={() => void addPicked()}>
        {t('tasks.addPicked', { count: fresh })}
      </button>
    </>
  );
}

export function TasksSide() {
  return (
    <div class="side-sections tasks-side">
      <section>
        <ProjectField onChange={() => void load()} />
      </section>
      <section class="grow">
        <header>
          <h2>{t('tasks.candidates')}</h2>
          <button aria-label={t('tasks.scan')} disabled={!root.value || candidates.value.state === 'loading'} onClick={() => void scan()}>
            {t('tasks.scan')}
          </button>
        </header>
        <Candidates />
      </section>
    </div>
  );
}

function PortCell(p: { task: ProjectTask; state: TaskState }) {
  const port = p.task.port_hint;
  if (port === null) return <span class="muted">—</span>;
  const listening = ports.value.get(port);
  return (
    <span class="task-port">
      <span class="mono">:{port}</span>{' '}
      <span class={listening ? 'listening' : 'muted'}>{listening ? t('tasks.portListening') : t('tasks.portFree')}</span>
      {listening && p.state !== 'running' && (
        <button class="danger" aria-label={t('tasks.freePortOf', { port })} title={t('tasks.freePortOf', { port })} onClick={() => void freePort(port)}>
          {t('tasks.freePort')}
        </button>
      )}
    </span>
  );
}

function TaskRow({ task, first, last }: { task: ProjectTask; first: boolean; last: boolean }) {
  const state = stateOf(task);
  const run = runs.value.get(task.id);
  const waiting = busy.value.has(task.id);
  const running = state === 'running';
  const detail =
    running && run?.started_at
      ? t('tasks.since', { when: run.started_at.replace('T', ' ') })
      : run?.exit_code !== null && run?.exit_code !== undefined
        ? t('tasks.exitCode', { code: run.exit_code })
        : '';
  const named = (key: 'tasks.startOf' | 'tasks.stopOf' | 'tasks.restartOf' | 'tasks.terminalOf' | 'tasks.editOf' | 'tasks.deleteOf' | 'tasks.outputOf' | 'tasks.upOf' | 'tasks.downOf') =>
    t(key, { name: taskName(task) });
  return (
    <tr class="task-row" data-task={task.name} aria-label={taskName(task)}>
      <td>
        <div class="task-name">{taskName(task)}</div>
        <div class="muted mono task-command" title={task.command}>
          {task.command}
        </div>
      </td>
      <td>
        <span class={`task-state ${state}`} role="status" aria-label={t('tasks.stateOf', { name: taskName(task) })}>
          {t(STATE_LABEL[state])}
        </span>
        {detail && <div class="muted task-detail">{detail}</div>}
      </td>
      <td>
        <PortCell task={task} state={state} />
      </td>
      <td class="task-actions">
        {running ? (
          <>
            <button aria-label={named('tasks.stopOf')} title={named('tasks.stopOf')} disabled={waiting} onClick={() => void stop(task)}>
              ■ {t('tasks.stop')}
            </button>
            <button aria-label={named('tasks.restartOf')} title={named('tasks.restartOf')} disabled={waiting} onClick={() => void restart(task)}>
              ↻
            </button>
            <button aria-label={named('tasks.terminalOf')} title={named('tasks.terminalOf')} onClick={() => void showTerminal(task)}>
              ▣
            </button>
          </>
        ) : (
          <button class="primary" aria-label={named('tasks.startOf')} title={named('tasks.startOf')} disabled={waiting} onClick={() => void start(task)}>
            ▶ {t('tasks.start')}
          </button>
        )}
        <button aria-label={named('tasks.upOf')} title={named('tasks.upOf')} disabled={first} onClick={() => void move(task, -1)}>
          ↑
        </button>
        <button aria-label={named('tasks.downOf')} title={named('tasks.downOf')} disabled={last} onClick={() => void move(task, 1)}>
          ↓
        </button>
        <button aria-label={named('tasks.editOf')} title={named('tasks.editOf')} onClick={() => openTaskDialog(task)}>
          ✎
        </button>
        <button aria-label={named('tasks.outputOf')} title={named('tasks.outputOf')} onClick={() => void openOutputFolder(task)}>
          🗀
        </button>
        <button aria-label={named('tasks.deleteOf')} title={named('tasks.deleteOf')} disabled={waiting} onClick={() => void remove(task)}>
          ✕
        </button>
      </td>
    </tr>
  );
}

function TaskTable() {
  const list = tasks.value;
  if (!root.value) return <Empty>{t('tasks.pickRoot')}</Empty>;
  if (list.state === 'idle' || list.state === 'loading') return <Loading />;
  if (list.state === 'error') return <ErrorState text={list.text} retry={() => void load()} />;
  if (!list.value.length) return <Empty>{t('tasks.none')}</Empty>;
  return (
    <table class="table tasks-table" aria-label={t('tasks.list')}>
      <thead>
        <tr>
          <th>{t('tasks.task')}</th>
          <th>{t('tasks.stateHead')}</th>
          <th>{t('tasks.port')}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {list.value.map((task, i) => (
          <TaskRow key={task.id} task={task} first={i === 0} last={i === list.value.length - 1} />
        ))}
      </tbody>
    </table>
  );
}

// The tasks of every project, by folder (in the core's order), each folder opened with a click.
function AllProjects() {
  const [all, setAll] = useState<ProjectTask[] | null>(null);
  const load = () => tasksApi.listAll().then(setAll, report);
  if (all === null) return <button onClick={() => void load()}>{t('tasks.allProjects')}</button>;
  const folders = [...new Set(all.map((task) => task.project_path))];
  return (
    <section aria-label={t('tasks.allProjects')}>
      <h3>
        {t('tasks.allProjects')}{' '}
        <button aria-label={t('tasks.refreshAll')} onClick={() => void load()}>
          ↻
        </button>
      </h3>
      {!folders.length ? (
        <Empty>{t('tasks.noneAnywhere')}</Empty>
      ) : (
        folders.map((folder) => (
          <div key={folder} class="project-tasks">
            <button class="link mono" aria-label={t('tasks.openProject', { folder })} onClick={() => setProjectPath(folder)}>
              {folder}
            </button>
            <ul class="list" aria-label={t('tasks.tasksOf', { folder })}>
              {all
                .filter((task) => task.project_path === folder)
                .map((task) => (
                  <li key={task.id} aria-label={taskName(task)}>
                    {taskName(task)} <span class="muted mono">{task.command}</span>
                  </li>
                ))}
            </ul>
          </div>
        ))
      )}
    </section>
  );
}

export function TasksMain() {
  return (
    <div class="page tasks">
      <div class="page-head">
        <h2>{t('view.tasks')}</h2>
        <span class="muted mono">{root.value}</span>
        <span class="fill" />
        <button
          aria-label={t('tasks.pin')}
          aria-pressed={panel.value.pinned}
          title={t('tasks.pinHint')}
          disabled={!root.value}
          onClick={() => void setPanel(panel.value.folded, !panel.value.pinned)}
        >
          {panel.value.pinned ? '📌 ' : ''}
          {t('tasks.pin')}
        </button>
        <button aria-label={t('tasks.new')} disabled={!root.value} onClick={() => openTaskDialog(null)}>
          ＋ {t('tasks.new')}
        </button>
        <button
          class="danger"
          aria-label={t('tasks.deleteAll')}
          disabled={tasks.value.state !== 'ready' || !tasks.value.value.length}
          onClick={() => void removeAll()}
        >
          {t('tasks.deleteAll')}
        </button>
        <button aria-label={t('tasks.refresh')} disabled={!root.value} onClick={() => void load()}>
          ↻
        </button>
      </div>
      <TaskTable />
      <AllProjects />
      <TaskDialog />
    </div>
  );
}

// The pinned project's tasks in the Terminals panel: each with its state and start or stop;
// folded to its title when the user says so.
export function PinnedTasks() {
  useEffect(() => void loadPanel(), [root.value]);
  const p = panel.value;
  if (!p.pinned || p.project !== root.value) return null;
  const list = tasks.value.state === 'ready' ? tasks.value.value : [];
  return (
    <section class="pinned-tasks" aria-label={t('tasks.pinned')}>
      <header>
        <button
          class="fold"
          aria-label={t('tasks.pinned')}
          aria-expanded={!p.folded}
          onClick={() => void setPanel(!p.folded, p.pinned)}
        >
          {p.folded ? '▸' : '▾'} <h2>{t('tasks.pinned')}</h2>
        </button>
        <button aria-label={t('tasks.openArea')} title={t('tasks.openArea')} onClick={() => showView('tasks')}>
          ↗
        </button>
      </header>
      {!p.folded && (
        <ul class="list" aria-label={t('tasks.list')}>
          {list.map((task) => {
            const state = stateOf(task);
            const waiting = busy.value.has(task.id);
            return (
              <li key={task.id} class="snippet pinned-task" aria-label={taskName(task)}>
                <span class="name">{taskName(task)}</span>
                <span class={`task-state ${state}`}>{t(STATE_LABEL[state])}</span>
                {state === 'running' ? (
                  <button aria-label={t('tasks.stopOf', { name: taskName(task) })} disabled={waiting} onClick={() => void stop(task)}>
                    ■
                  </button>
                ) : (
                  <button aria-label={t('tasks.startOf', { name: taskName(task) })} disabled={waiting} onClick={() => void start(task)}>
                    ▶
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
