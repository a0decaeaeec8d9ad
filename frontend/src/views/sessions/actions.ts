// What a user does with one session beyond the list itself: resume it in a terminal, export it
// through a save dialog, its summary.
import { confirm, prompt } from '../../app/dialogs';
import { showView } from '../../app/registry';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { openAgentOnHost, workspaceHostId } from '../terminals/on-host';
import { terminals } from '../terminals/terminals';
import { toolName, toolRows } from '../tools/store';
import type { SessionRow } from './model';
import { deleteForever } from './store';

// The tool's resume spawn configuration, in a new terminal tab; a remote workspace's session
// resumes on its host.
export async function resume(row: SessionRow): Promise<void> {
  if (!row.cliId) return report(t('sessions.noToolSession'));
  const tool = toolRows.value.find((x) => x.id === row.providerId);
  const hostId = workspaceHostId();
  if (!hostId && tool && !tool.installed) return report(t('sessions.toolMissing', { name: tool.name }));
  const opts = { project_path: row.projectPath, mode: 'resume' as const, resume_session_id: row.cliId };
  showView('terminals');
  if (hostId) await openAgentOnHost(hostId, { toolId: row.providerId, toolName: toolName(row.providerId), executable: tool?.executable ?? row.providerId }, opts);
  else await terminals.openAgent(row.providerId, toolName(row.providerId), opts);
}

export type ExportKind = 'markdown' | 'html' | 'session';

function safeName(title: string): string {
  return (title.replace(/[\\/:*?"<>|\x00-\x1f]+/g, ' ').trim() || 'session').slice(0, 80);
}

// The path is asked in a dialog, prefilled with a file named after the session in its project
// folder.
export async function exportSession(row: SessionRow, kind: ExportKind): Promise<void> {
  const ext = { markdown: 'md', html: 'html', session: 'json' }[kind];
  const suggested = `${row.projectPath ? row.projectPath.replace(/\/$/, '') + '/' : ''}${safeName(row.title)}.${ext}`;
  const savePath = await prompt(t(`sessions.export.${kind}`), t('sessions.export.path'), suggested, { okLabel: t('sessions.export.save') });
  if (!savePath) return;
  const title = row.title;
  if (kind === 'session') {
    if (!row.appId) return report(t('sessions.export.needsRecord'));
    await invoke('export_session_json', { sessionId: row.appId, savePath });
  } else if (row.providerId === 'claude-code' && row.cliId) {
    const args = { projectPath: row.projectPath, claudeSessionId: row.cliId, sessionTitle: title, savePath };
    await invoke(kind === 'markdown' ? 'export_session_markdown' : 'export_session_html', args);
  } else if (row.cliId && kind === 'html') {
    await invoke('export_provider_html', { providerId: row.providerId, sessionRef: row.cliId, projectPath: row.projectPath, sessionTitle: title, savePath });
  } else if (row.cliId) {
    // Other tools' Markdown is written by the core to its own export folder; the path it chose is shown.
    const written = await invoke('export_provider_markdown_temp', { providerId: row.providerId, sessionRef: row.cliId, projectPath: row.projectPath, sessionTitle: title });
    toast(t('sessions.export.doneAt', { path: written }));
    return;
  }
  toast(t('sessions.export.doneAt', { path: savePath }));
}

export async function confirmDeleteForever(row: SessionRow): Promise<void> {
  if (await confirm(t('sessions.deleteForeverQuestion', { title: row.title }), t('sessions.deleteForeverBody'), { danger: true, okLabel: t('sessions.deleteForever') }))
    await deleteForever(row);
}
