// The new-terminal dialog: tool, mode, model and project folder. Only the modes a tool can start
// in are offered; "continue last session" resumes the newest session the tool holds for the
// folder, and "resume" offers the folder's sessions by title. Uninstalled tools cannot be chosen;
// an empty folder, and a session the tool does not hold for the folder, are refused here, before
// any spawn. A resumed session's tab is named after it. On a remote workspace the folder, the
// sessions and the tool are the host's (its folders browsed there), and the agent starts there.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';

import { confirm } from '../../app/dialogs';
import { errorText, report } from '../../app/toasts';
import { t } from '../../i18n';
import { workspaceArg } from '../../app/workspace';
import { invoke } from '../../ipc/invoke';
import { CheckField, FolderField, SelectField, TextField } from '../../kit/fields';
import { expandFolder } from '../../kit/folder';
import { Modal } from '../../kit/Modal';
import { HostFolderChooser } from '../remote/HostFolderChooser';
import { hostTools, loadHostTools } from '../tools/host-tools';
import { toolName, toolRows, type ToolRow } from '../tools/store';
import { hostReport, openAgentOnHost, workspaceHostId } from './on-host';
import { memoryBlock, takesMemories } from './memory-prompt';
import { modesOf, resumeChoices, type DialogMode, type ResumeChoice } from './spawn-modes';
import type { SpawnOptions } from './api';
import { projectPath, setProjectPath } from './project';
import { resumeAgent } from './resume';
import { terminals } from './terminals';

export const spawnDialogFor = signal<{ toolId?: string } | null>(null);

export function openSpawnDialog(toolId?: string): void {
  if (!toolRows.value.some((t) => t.enabled)) {
    report(t('spawn.noEnabledTool'));
    return;
  }
  spawnDialogFor.value = { toolId };
}

export function SpawnDialog() {
  const req = spawnDialogFor.value;
  if (!req) return null;
  return <SpawnForm initialTool={req.toolId} />;
}

function SpawnForm({ initialTool }: { initialTool?: string }) {
  const hostId = workspaceHostId();
  const [hostHome, setHostHome] = useState<string | null>(null);
  // The host's folders, browsed on the host, for the folder field's chooser.
  const [browsing, setBrowsing] = useState(false);
  useEffect(() => {
    if (!hostId) return;
    loadHostTools(hostId).catch(report);
    hostReport(hostId).then(
      (r) => setHostHome(r.homeDir || null),
      (e) => report(e),
    );
  }, [hostId]);
  const found = hostId ? hostTools.value[hostId] : undefined;
  const usable = toolRows.value.filter((x) => x.enabled);
  // A tool counts as installed where it would run: here, or on the host as its detection found it
  // (before the detection, or when it does not name the tool, it is tried on the host's PATH).
  const installed = (x: ToolRow) => (hostId ? (found?.find((f) => f.tool === x.executable)?.installed ?? true) : x.installed);
  const firstInstalled = usable.find(installed)?.id ?? '';
  const [toolId, setToolId] = useState(initialTool && usable.some((x) => x.id === initialTool && installed(x)) ? initialTool : firstInstalled);
  const expand = (text: string) => (hostId ? expandFolder(text, hostHome) : expandFolder(text));
  const [mode, setMode] = useState<DialogMode>('new');
  const [model, setModel] = useState('');
  const [folder, setFolder] = useState(projectPath.value);
  const [session, setSession] = useState('');
  const [promptText, setPrompt] = useState('');
  const [memories, setMemories] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const tool = usable.find((x) => x.id === toolId);
  const [known, setKnown] = useState<ResumeChoice[]>([]);
  // The folder's sessions of the tool, asked again when the tool or the folder changes.
  useEffect(() => {
    const path = expand(folder);
    if (mode !== 'resume' || !tool || !path) return setKnown([]);
    let current = true;
    invoke('list_provider_sessions', { providerId: tool.id, projectPath: path, workspaceId: workspaceArg() }).then(
      (list) => current && setKnown(resumeChoices(list, path)),
      () => current && setKnown([]),
    );
    return () => {
      current = false;
    };
  }, [mode, tool?.id, folder, hostHome]);
  // The tools this folder was already set up for (their instruction files or folders), on this
  // machine only: the host's folders are not looked into.
  const [setUp, setSetUp] = useState<string[]>([]);
  useEffect(() => {
    const path = expand(folder);
    if (hostId || !path) return setSetUp([]);
    let current = true;
    invoke('detect_project_providers', { projectPath: path }).then(
      (ids) => current && setSetUp(ids),
      () => current && setSetUp([]),
    );
    return () => {
      current = false;
    };
  }, [folder, hostId]);
  const modes = tool ? modesOf(tool) : ['new' as DialogMode];
  // A new session on this machine can start with what earlier sessions of the folder found.
  const offerMemories = !hostId && !!tool && takesMemories(tool.id) && (mode === 'new' || mode === 'with_prompt');
  const close = () => (spawnDialogFor.value = null);

  const start = async () => {
    if (!tool) return setError(t('spawn.noInstalledTool'));
    const path = expand(folder);
    if (!path) return setError(t('spawn.folderRequired'));
    // A folder typed on this machine that is not there yet is made when the person says so (a
    // host's folder has its own chooser, which can make it there).
    if (!hostId && !(await invoke('check_directory_exists', { path }))) {
      if (!(await confirm(t('spawn.createFolder', { path }), undefined, { okLabel: t('spawn.createFolderOk') }))) return setError(t('spawn.noFolder', { path }));
      try {
        await invoke('create_directory', { path });
      } catch (e) {
        return setError(errorText(e));
      }
    }
    const withMemories = offerMemories && memories;
    if (withMemories) {
      const block = await memoryBlock(path).catch((e) => {
        setError(errorText(e));
        return null;
      });
      if (block === null) return;
      if (!block) return setError(t('spawn.noMemories'));
    }
    let resumeId: string | null = null;
    if (mode === 'resume') {
      resumeId = session.trim();
      if (!resumeId) return setError(t('spawn.sessionRequired'));
    }
    if (mode === 'continue') {
      const latest = await newestSession(tool.id, path).catch((e) => {
        report(e);
        return undefined;
      });
      if (latest === undefined) return;
      if (!latest) return setError(t('spawn.noLastSession'));
      resumeId = latest;
    }
    let title: string | undefined;
    if (resumeId) {
      const ref = { providerId: tool.id, sessionRef: resumeId, projectPath: path, workspaceId: workspaceArg() };
      if (!(await invoke('check_provider_session_exists', ref))) return setError(t('spawn.noSuchSession', { id: resumeId }));
      // The session exists; a title that cannot be read only leaves the tab with the tool's name.
      const named = await invoke('get_provider_session_title', ref).catch(() => null);
      if (named) title = `${tool.name} · ${named}`;
    }
    const opts: SpawnOptions = {
      project_path: path,
      mode: mode === 'continue' ? 'resume' : mode,
      model: model || null,
      resume_session_id: resumeId,
      initial_prompt: mode === 'with_prompt' ? promptText : null,
    };
    setProjectPath(path);
    close();
    const opened = hostId
      ? openAgentOnHost(hostId, { toolId: tool.id, toolName: tool.name, executable: tool.executable }, opts, { title })
      : resumeId
        ? resumeAgent(tool, opts, { title })
        : terminals.openAgent(tool.id, tool.name, opts, { title, memories: withMemories });
    opened.catch((e) => report(e));
  };

  const modeLabels: Record<DialogMode, string> = {
    new: t('spawn.mode.new'),
    continue: t('spawn.mode.continue'),
    resume: t('spawn.mode.resume'),
    with_prompt: t('spawn.mode.withPrompt'),
  };
  return (
    <>
    <Modal title={t('spawn.title')} onClose={close}>
      <SelectField
        label={t('spawn.tool')}
        value={toolId}
        options={usable.map((x) => ({ value: x.id, label: installed(x) ? x.name : t('spawn.toolMissing', { name: x.name }), disabled: !installed(x) }))}
        onChange={(v) => {
          setToolId(v);
          setModel('');
          setMode('new');
        }}
      />
      <SelectField label={t('spawn.mode')} value={mode} options={modes.map((m) => ({ value: m, label: modeLabels[m] }))} onChange={setMode} />
      {mode === 'resume' && known.length > 0 && (
        <SelectField
          label={t('spawn.sessionOfFolder')}
          value={known.some((k) => k.id === session) ? session : ''}
          options={[{ value: '', label: t('spawn.pickSession') }, ...known.map((k) => ({ value: k.id, label: k.label }))]}
          onChange={(v) => {
            setSession(v);
            setError(null);
          }}
        />
      )}
      {mode === 'resume' && <TextField label={t('spawn.sessionId')} value={session} onInput={setSession} mono />}
      {mode === 'with_prompt' && <TextField label={t('spawn.prompt')} value={promptText} onInput={setPrompt} multiline rows={3} />}
      <SelectField
        label={t('spawn.model')}
        value={model}
        options={[{ value: '', label: t('spawn.defaultModel') }, ...(tool?.models ?? []).map((m) => ({ value: m.id, label: m.name || m.id }))]}
        onChange={setModel}
      />
      {offerMemories && <CheckField label={t('spawn.memories')} checked={memories} onChange={setMemories} />}
      <FolderField label={t('spawn.folder')} value={folder} onInput={setFolder} error={error} onEnter={start} onChoose={hostId ? () => setBrowsing(true) : undefined} />
      {setUp.length > 0 && (
        <p class="hint" role="note" aria-label={t('spawn.setUpFor')}>
          {t('spawn.setUpForTools', { tools: setUp.map(toolName).join(', ') })}
        </p>
      )}
      <div class="dialog-actions">
        <button class="primary" disabled={!tool} onClick={start}>
          {t('spawn.start')}
        </button>
        <button onClick={close}>{t('common.cancel')}</button>
      </div>
    </Modal>
    {browsing && hostId && (
      <HostFolderChooser
        hostId={hostId}
        start={expand(folder)}
        title={t('spawn.folder')}
        onClose={() => setBrowsing(false)}
        onPick={(picked) => {
          setBrowsing(false);
          setFolder(picked);
          setError(null);
        }}
      />
    )}
    </>
  );
}

// The newest session the tool holds for the folder: the core's own look here; the host's listing
// (newest first) on a remote workspace.
async function newestSession(toolId: string, path: string): Promise<string | null> {
  const workspaceId = workspaceArg();
  if (!workspaceId) return invoke('detect_latest_provider_session', { providerId: toolId, projectPath: path });
  const list = await invoke('list_provider_sessions', { providerId: toolId, projectPath: path, workspaceId });
  return resumeChoices(list, path)[0]?.id ?? null;
}
