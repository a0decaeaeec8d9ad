// Claude Code's own settings beyond the shared sections: the dangerous-command guard, the
// artifact and connector policies, the reply language, the hooks, the guidance block, the
// project's CLAUDE.md and the status line.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';

import { errorText, report, toast } from '../../app/toasts';
import { workspace } from '../../app/workspace';
import { t, type MessageKey } from '../../i18n';
import { invoke, type Reply } from '../../ipc/invoke';
import { CodeEditor } from '../../kit/CodeEditor';
import { Facts } from '../../kit/Facts';
import { CheckField, FolderField, TextField } from '../../kit/fields';
import { Markdown } from '../../kit/Markdown';
import { Loading } from '../../kit/States';
import { projectPath, setProjectPath } from '../terminals/project';
import { statusLineFacts } from './facts';
import { HOOK_EVENTS, hookRows, hooksOf, type HookRow } from './model';
import { ws } from './store';

// The guard's install edits the hooks: the hooks editor reads them again after it.
const guardChanges = signal(0);

function DangerGuard() {
  const [installed, setInstalled] = useState<boolean | null>(null);
  useEffect(() => {
    invoke('is_danger_guard_installed').then(setInstalled, report);
  }, []);
  const set = async (on: boolean) => {
    try {
      await invoke(on ? 'install_danger_guard' : 'uninstall_danger_guard');
      setInstalled(await invoke('is_danger_guard_installed'));
      guardChanges.value++;
      toast(t(on ? 'agents.guardInstalled' : 'agents.guardRemoved'));
    } catch (e) {
      report(e);
    }
  };
  return (
    <section aria-label={t('agents.guard')}>
      <h4>{t('agents.guard')}</h4>
      <p class="hint">{t('agents.guardHint')}</p>
      {installed !== null && <CheckField label={t('agents.guardInstall')} checked={installed} onChange={(v) => void set(v)} />}
    </section>
  );
}

type Policy = Reply<'ArtifactPolicy'> | Reply<'ConnectorsPolicy'>;

function Policies() {
  const [artifacts, setArtifacts] = useState<Policy | null>(null);
  const [connectors, setConnectors] = useState<Policy | null>(null);
  const [notice, setNotice] = useState<Reply<'BehaviorNotice'> | null>(null);
  // The notice asks once about the two behaviours Claude Code has on by default; a choice made
  // here answers it as well as dismissing it does.
  const readNotice = () => invoke('get_claude_behavior_notice').then(setNotice, report);
  useEffect(() => {
    invoke('get_claude_artifact_policy').then(setArtifacts, report);
    invoke('get_claude_connectors_policy').then(setConnectors, report);
    void readNotice();
  }, []);
  const chosen = (set: (p: Policy) => void) => (p: Policy) => {
    set(p);
    void readNotice();
  };
  const dismiss = (version: string) => invoke('dismiss_claude_behavior_notice', { version }).then(readNotice, report);
  return (
    <section aria-label={t('agents.claude.policies')}>
      <h4>{t('agents.claude.policies')}</h4>
      {notice?.shouldPrompt && (
        <div class="notice" role="note" aria-label={t('agents.claude.notice')}>
          <p>{t('agents.claude.notice.text')}</p>
          <button onClick={() => void dismiss(notice.version)}>{t('agents.claude.notice.dismiss')}</button>
        </div>
      )}
      {artifacts && (
        <CheckField
          label={t('agents.claude.artifacts')}
          checked={artifacts.enabled}
          hint={t('agents.claude.source', { source: artifacts.source })}
          onChange={(allow) => invoke('set_claude_artifact_policy', { allow }).then(chosen(setArtifacts), report)}
        />
      )}
      {connectors && (
        <CheckField
          label={t('agents.claude.connectors')}
          checked={connectors.enabled}
          hint={t('agents.claude.source', { source: connectors.source })}
          onChange={(allow) => invoke('set_claude_connectors_policy', { allow }).then(chosen(setConnectors), report)}
        />
      )}
    </section>
  );
}

function ReplyLanguage() {
  const [value, setValue] = useState<string | null>(null);
  useEffect(() => {
    invoke('get_claude_reply_language').then((l) => setValue(l.value ?? ''), report);
  }, []);
  if (value === null) return null;
  const save = () =>
    invoke('set_claude_reply_language', { value: value.trim() || null }).then(
      () => toast(t('agents.claude.languageSaved')),
      (e) => report(e),
    );
  return (
    <section aria-label={t('agents.claude.language')} class="inline-form">
      <TextField label={t('agents.claude.language')} value={value} onInput={setValue} placeholder={t('agents.claude.languageNone')} onEnter={() => void save()} />
      <button onClick={() => void save()}>{t('common.save')}</button>
    </section>
  );
}

function Hooks() {
  const [state, setState] = useState<{ rows: HookRow[]; kept: ReturnType<typeof hookRows>['kept'] } | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  // Counts the person's edits: the reading after a save, when an edit overtook it (a row added
  // while it was on its way), would put back the rows as they were saved and lose the edit.
  const edits = useRef(0);
  const load = (unlessEditedSince?: number) =>
    invoke('get_claude_hooks', { workspaceId: ws() }).then((h) => {
      if (unlessEditedSince === undefined || edits.current === unlessEditedSince) setState(hookRows(h));
    }, report);
  useEffect(() => void load(), [workspace.value, guardChanges.value]);
  if (!state) return <Loading />;
  const edit = (rows: HookRow[]) => {
    edits.current++;
    setState({ ...state, rows });
  };
  const setRow = (i: number, over: Partial<HookRow>) => edit(state.rows.map((r, j) => (j === i ? { ...r, ...over } : r)));
  const save = async () => {
    const hooks = hooksOf(state.rows, state.kept);
    if ('row' in hooks && typeof hooks.row === 'number') return setProblem(t(`agents.hooks.bad.${hooks.what as 'event' | 'command' | 'timeout'}`, { n: hooks.row + 1 }));
    const saved = edits.current;
    try {
      await invoke('set_claude_hooks', { workspaceId: ws(), hooks });
      setProblem(null);
      toast(t('agents.hooks.saved'));
      await load(saved);
    } catch (e) {
      setProblem(errorText(e));
    }
  };
  return (
    <section aria-label={t('agents.hooks')}>
      <h4>{t('agents.hooks')}</h4>
      <table class="table hooks-table" aria-label={t('agents.hooks')}>
        <thead>
          <tr>
            <th>{t('agents.hooks.event')}</th>
            <th>{t('agents.hooks.matcher')}</th>
            <th>{t('agents.hooks.command')}</th>
            <th>{t('agents.hooks.timeout')}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {state.rows.map((r, i) => (
            <tr key={i}>
              <td>
                <select aria-label={t('agents.hooks.eventOf', { n: i + 1 })} value={r.event} onChange={(e) => setRow(i, { event: e.currentTarget.value })}>
                  {HOOK_EVENTS.map((ev) => (
                    <option key={ev} value={ev}>
                      {ev}
                    </option>
                  ))}
                </select>
              </td>
              <td>
                <input type="text" class="mono" aria-label={t('agents.hooks.matcherOf', { n: i + 1 })} value={r.matcher} onInput={(e) => setRow(i, { matcher: e.currentTarget.value })} />
              </td>
              <td>
                <input type="text" class="mono wide" aria-label={t('agents.hooks.commandOf', { n: i + 1 })} value={r.command} onInput={(e) => setRow(i, { command: e.currentTarget.value })} />
              </td>
              <td>
                <input type="text" size={7} aria-label={t('agents.hooks.timeoutOf', { n: i + 1 })} value={r.timeout} onInput={(e) => setRow(i, { timeout: e.currentTarget.value })} />
              </td>
              <td>
                <button aria-label={t('agents.hooks.removeOf', { n: i + 1 })} onClick={() => edit(state.rows.filter((_, j) => j !== i))}>
                  ×
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {problem && (
        <p class="field-error" role="alert">
          {problem}
        </p>
      )}
      <div class="section-actions">
        <button onClick={() => edit([...state.rows, { event: 'PreToolUse', matcher: '', command: '', timeout: '' }])}>{t('agents.hooks.add')}</button>
        <button class="primary" onClick={() => void save()}>
          {t('agents.hooks.save')}
        </button>
      </div>
    </section>
  );
}

const GUIDANCE_STATES = {
  missing: 'agents.guidance.state.missing',
  no_block: 'agents.guidance.state.no_block',
  up_to_date: 'agents.guidance.state.up_to_date',
  outdated: 'agents.guidance.state.outdated',
} as const satisfies Record<string, MessageKey>;
// A state this page does not know yet is shown as the core names it.
const guidanceState = (state: string): string =>
  state in GUIDANCE_STATES ? t(GUIDANCE_STATES[state as keyof typeof GUIDANCE_STATES]) : state;


function Guidance() {
  const [target, setTarget] = useState<Reply<'GuidanceTarget'> | null>(null);
  const [body, setBody] = useState<string | null>(null);
  const [notice, setNotice] = useState<Reply<'GuidanceUpdateNotice'> | null>(null);
  const readTarget = () => invoke('guidance_target', { kind: 'claude_code' }).then(setTarget, report);
  // Older guidance blocks in the tools' files, Claude Code's and Codex's, until updated or dismissed.
  const readNotice = () => invoke('guidance_update_notice').then(setNotice, report);
  useEffect(() => {
    void readTarget();
    void readNotice();
    invoke('guidance_suggestion', { kind: 'claude_code' }).then(setBody, report);
  }, []);
  if (!target || body === null) return <Loading />;
  const apply = () =>
    invoke('apply_guidance', { kind: 'claude_code', guidancePath: target.guidancePath, body }).then(
      (path) => {
        toast(t('agents.guidance.applied', { path: String(path ?? target.guidancePath) }));
        void readTarget();
        void readNotice();
      },
      (e) => report(e),
    );
  const dismiss = (signature: string) => invoke('dismiss_guidance_notice', { signature }).then(readNotice, report);
  return (
    <section aria-label={t('agents.guidance')}>
      <h4>{t('agents.guidance')}</h4>
      {notice?.shouldPrompt && (
        <div class="notice" role="note" aria-label={t('agents.guidance.notice')}>
          <p>{t('agents.guidance.notice.text')}</p>
          <ul>
            {notice.outdated.map((o) => (
              <li key={o.kind}>
                {o.label}: <span class="mono">{o.guidancePath}</span>
              </li>
            ))}
          </ul>
          <button onClick={() => void dismiss(notice.signature)}>{t('agents.guidance.notice.dismiss')}</button>
        </div>
      )}
      <p class="hint">
        {t('agents.guidance.target', { path: target.guidancePath, state: guidanceState(target.state) })}{' '}
        {t('agents.guidance.language')}
      </p>
      <CodeEditor label={t('agents.guidance')} value={body} onChange={setBody} language="markdown" />
      <button class="primary" onClick={() => void apply()}>
        {t('agents.guidance.apply')}
      </button>
    </section>
  );
}

function ClaudeMd() {
  const project = projectPath.value.trim();
  const [stored, setStored] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setStored(null);
    if (!project) return;
    invoke('read_claude_md', { projectPath: project }).then(
      (v) => {
        setStored(v);
        setText(v);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  }, [project]);
  const save = () =>
    invoke('write_claude_md', { projectPath: project, content: text }).then(
      () => {
        setStored(text);
        toast(t('agents.fileSaved', { file: 'CLAUDE.md' }));
      },
      (e) => setError(errorText(e)),
    );
  return (
    <section aria-label="CLAUDE.md">
      <h4 class="mono">CLAUDE.md</h4>
      <FolderField label={t('project.title')} value={projectPath.value} onInput={setProjectPath} />
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      {project && stored !== null && (
        <div class="md-edit">
          <CodeEditor label={t('agents.fileOf', { file: 'CLAUDE.md', name: project })} value={stored} onChange={setText} language="markdown" />
          <Markdown text={text} class="md-preview" />
        </div>
      )}
      {project && stored !== null && (
        <button class="primary" disabled={text === stored} onClick={() => void save()}>
          {t('agents.saveFile', { file: 'CLAUDE.md' })}
        </button>
      )}
    </section>
  );
}

function StatusLineSetup() {
  const [s, setS] = useState<Reply<'StatusLineStatus'> | null>(null);
  useEffect(() => {
    invoke('get_statusline_status', { workspaceId: ws() }).then(setS, report);
  }, [workspace.value]);
  if (!s) return <Loading />;
  return (
    <section aria-label={t('agents.statusline')}>
      <h4>{t('agents.statusline')}</h4>
      <CheckField label={t('agents.statusline.enabled')} checked={s.enabled} onChange={(enabled) => invoke('setup_statusline', { enabled, force: true, workspaceId: ws() }).then(setS, report)} />
      <CheckField label={t('agents.statusline.userManaged')} checked={s.user_managed} onChange={(userManaged) => invoke('set_statusline_user_managed', { userManaged, workspaceId: ws() }).then(setS, report)} />
      {s.update_available && <button onClick={() => invoke('update_statusline_script', { workspaceId: ws() }).then(setS, report)}>{t('agents.statusline.update')}</button>}
      <Facts label={t('agents.statusline')} facts={statusLineFacts(s)} />
    </section>
  );
}

export function ClaudeExtras() {
  return (
    <section class="agent-section" aria-label={t('agents.extras')}>
      <DangerGuard />
      <Policies />
      <ReplyLanguage />
      <Hooks />
      <StatusLineSetup />
      <ClaudeMd />
      <Guidance />
    </section>
  );
}
