// What a user does with one session beyond the list itself (resume it in a terminal, export it
// through a save dialog, copy its reference) and with a whole folder's sessions (export, trash,
// import).
import { confirm, prompt } from '../../app/dialogs';
import { showView } from '../../app/registry';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { chooseSavePath } from '../../kit/folder';
import { openAgentOnHost, workspaceHostId } from '../terminals/on-host';
import { resumeAgent } from '../terminals/resume';
import { toolName, toolRows } from '../tools/store';
import type { SessionRow } from './model';
import { deleteForever, exportFolder, importFiles, sessionRef, trashFolder } from './store';

// The tool's resume spawn configuration, in a new terminal tab; a remote workspace's session
// resumes on its host.
export async function resume(row: SessionRow): Promise<void> {
  if (!row.cliId) return report(t('sessions.noToolSession'));
  const tool = toolRows.value.find((x) => x.id === row.providerId);
  const hostId = workspaceHostId();
  if (!hostId && tool && !tool.installed) return report(t('sessions.toolMissing', { name: tool.name }));
  const opts = { project_path: row.projectPath, mode: 'resume' as const, resume_session_id: row.cliId };
  showView('terminals');
  if (hostId) await openAgentOnHost(hostId, { toolId: row.providerId, toolName: toolName(row.providerId), executable: tool?.executable ?? row.providerId }, opts, { sessionId: row.appId ?? undefined });
  else await resumeAgent({ id: row.providerId, name: toolName(row.providerId) }, opts);
}

export type ExportKind = 'markdown' | 'conversation' | 'html' | 'session';

function safeName(title: string): string {
  return (title.replace(/[\\/:*?"<>|\x00-\x1f]+/g, ' ').trim() || 'session').slice(0, 80);
}

// The path is asked in the desktop's save chooser, prefilled with a file named after the session
// in its project folder.
export async function exportSession(row: SessionRow, kind: ExportKind): Promise<void> {
  const ext = { markdown: 'md', conversation: 'md', html: 'html', session: 'json' }[kind];
  const suggested = `${row.projectPath ? row.projectPath.replace(/\/$/, '') + '/' : ''}${safeName(row.title)}.${ext}`;
  const savePath = await chooseSavePath(t(`sessions.export.${kind}`), suggested);
  if (!savePath) return;
  const title = row.title;
  if (kind === 'session') {
    if (!row.appId) return report(t('sessions.export.needsRecord'));
    await invoke('export_session_json', { sessionId: row.appId, savePath });
  } else if (kind === 'conversation') {
    // Every transcript of the /clear chain, with the message archive for what they lost.
    if (row.providerId !== 'claude-code' || !row.cliId) return report(t('sessions.export.claudeOnly'));
    const out = await invoke('export_session_markdown_full', {
      projectPath: row.projectPath,
      claudeSessionId: row.cliId,
      sessionTitle: title,
      savePath,
    });
    return toast(t('sessions.export.conversationDone', { n: out.message_count, path: savePath }));
  } else if (row.providerId === 'claude-code' && row.cliId) {
    const args = { projectPath: row.projectPath, claudeSessionId: row.cliId, sessionTitle: title, savePath };
    await invoke(kind === 'markdown' ? 'export_session_markdown' : 'export_session_html', args);
  } else if (row.cliId && kind === 'html') {
    await invoke('export_provider_html', { providerId: row.providerId, sessionRef: row.cliId, projectPath: row.projectPath, sessionTitle: title, savePath });
  } else if (row.cliId) {
    // Other tools' providers answer the Markdown as text; it goes where the user said.
    const markdown = await invoke('export_provider_markdown', { providerId: row.providerId, sessionRef: row.cliId, projectPath: row.projectPath });
    await invoke('write_text_file', { path: savePath, content: markdown });
  }
  toast(t('sessions.export.doneAt', { path: savePath }));
}

export async function confirmDeleteForever(row: SessionRow): Promise<void> {
  if (await confirm(t('sessions.deleteForeverQuestion', { title: row.title }), t('sessions.deleteForeverBody'), { danger: true, okLabel: t('sessions.deleteForever') }))
    await deleteForever(row);
}

export async function copySessionRef(row: SessionRow): Promise<void> {
  await invoke('write_clipboard_text', { text: await sessionRef(row) });
  toast(t('sessions.refCopied'));
}

function folderName(projectPath: string): string {
  return projectPath.split('/').filter(Boolean).pop() ?? projectPath;
}

export async function askExportFolder(projectPath: string): Promise<void> {
  const suggested = `${projectPath.replace(/\/$/, '')}/${safeName(folderName(projectPath))}-sessions.json`;
  const savePath = await chooseSavePath(t('sessions.folder.export'), suggested);
  if (!savePath) return;
  const out = await exportFolder(projectPath, savePath);
  toast(t('sessions.folder.exported', { exported: out.exported, total: out.total, skipped: out.skipped, path: out.output_path }));
}

export async function askTrashFolder(projectPath: string): Promise<void> {
  if (!(await confirm(t('sessions.folder.trashQuestion', { folder: projectPath }), undefined, { danger: true, okLabel: t('sessions.folder.trash') }))) return;
  toast(t('sessions.folder.trashed', { n: await trashFolder(projectPath) }));
}

// Session files, one path a line; with a folder chosen in the filters their sessions go into it.
export async function askImport(targetProjectPath: string | null): Promise<void> {
  const title = targetProjectPath ? t('sessions.import.into', { folder: targetProjectPath }) : t('sessions.import');
  const text = await prompt(title, t('sessions.import.files'), '', { multiline: true, okLabel: t('sessions.import.ok') });
  const filePaths = (text ?? '').split('\n').map((p) => p.trim()).filter(Boolean);
  if (filePaths.length === 0) return;
  const out = await importFiles(filePaths, targetProjectPath);
  toast(t('sessions.imported', { success: out.success, total: out.total }));
  for (const error of out.errors) report(error);
}

// Thinking blocks a transcript can no longer be resumed with (their signatures refused) are
// removed from this machine's copy; the core keeps the original beside it.
export async function removeThinking(row: SessionRow): Promise<void> {
  if (row.providerId !== 'claude-code' || !row.cliId) return;
  const n = await invoke('clean_claude_session_thinking', { projectPath: row.projectPath, claudeSessionId: row.cliId });
  toast(n > 0 ? t('sessions.thinkingRemoved', { n }) : t('sessions.noThinking'));
}
