// Installing a tool: the installable versions, the install itself with its progress lines (the
// core sends npm's output line by line as events), and the install history.
import { signal } from '@preact/signals';

import { errorText } from '../../app/toasts';
import { t } from '../../i18n';
import { CORE_TEXTS, coreText, isCoreText, type CoreTextName } from '../../ipc/core-texts';
import { invoke, listen, type Reply } from '../../ipc/invoke';
import { tools as api } from '../terminals/api';
import { loadTools } from './store';

// Tools the vendors install with their own scripts: no version list, the latest only.
export const SCRIPT_INSTALLS: Record<string, 'install_grok_cli' | 'install_antigravity_cli'> = {
  grok: 'install_grok_cli',
  antigravity: 'install_antigravity_cli',
};

export type InstallRecord = Reply<'ToolInstallRecord'>;

export interface InstallRun {
  toolId: string;
  lines: string[];
  done: boolean;
  result: string | null;
  failed: boolean;
  startedAt: number;
}

export const run = signal<InstallRun | null>(null);
export const versions = signal<Record<string, string[] | 'loading' | { error: string }>>({});

const PROGRESS_EVENT = { claude: 'claude-install-progress', other: 'tool-install-progress' };

export async function loadVersions(toolId: string): Promise<void> {
  versions.value = { ...versions.value, [toolId]: 'loading' };
  try {
    const list = toolId === 'claude-code' ? await invoke('list_claude_versions') : await invoke('list_tool_versions', { toolId });
    versions.value = { ...versions.value, [toolId]: list };
  } catch (e) {
    versions.value = { ...versions.value, [toolId]: { error: errorText(e) } };
  }
}

// One install at a time: its lines come as progress events while the command runs; the core's
// own lines are shown in the page's language, npm's as npm printed them.
export async function install(toolId: string, version: string): Promise<void> {
  if (run.value && !run.value.done) return;
  const current: InstallRun = { toolId, lines: [], done: false, result: null, failed: false, startedAt: Date.now() };
  run.value = current;
  const push = (line: string) => {
    if (run.value?.toolId === toolId) run.value = { ...run.value, lines: [...run.value.lines, ...coreText(String(line)).split('\n').filter((l) => l.length)] };
  };
  const off = listen<string>(toolId === 'claude-code' ? PROGRESS_EVENT.claude : PROGRESS_EVENT.other, push);
  try {
    let result: string;
    if (SCRIPT_INSTALLS[toolId]) result = await invoke(SCRIPT_INSTALLS[toolId]);
    else if (toolId === 'claude-code') result = await invoke('install_claude_code', { version: version || null });
    else result = await invoke('install_tool_version', { toolId, version });
    run.value = { ...run.value!, done: true, result: coreText(String(result ?? '')) };
  } catch (e) {
    run.value = { ...run.value!, done: true, failed: true, result: installFailureText(e instanceof Error ? e.message : String(e)) };
  } finally {
    off();
    // The run's own outcome is shown above. What is installed has just changed: the tools are
    // detected again, not read from the table a refresh of moments ago wrote.
    await loadTools(api.detect).catch(() => undefined);
  }
}

// The user's Stop: the core ends npm at once and the install answers "stopped".
export async function stopInstall(toolId: string): Promise<void> {
  await invoke('cancel_tool_install', { toolId });
}

// The core's coded failures ("NODE_TOO_OLD {json}") in the user's language; others as they come.
export function installFailureText(text: string): string {
  const values = (code: CoreTextName): Record<string, string> | null => {
    if (!isCoreText(text, code)) return null;
    try {
      return JSON.parse(text.slice(CORE_TEXTS[code].text.length)) as Record<string, string>;
    } catch {
      return null;
    }
  };
  const old = values('nodeTooOld');
  if (old) return t('tools.nodeTooOldFor', { node: old.node, package: old.package, range: old.range, major: /\d+/.exec(old.range)?.[0] ?? 'lts' });
  const broken = values('toolCannotRun');
  if (broken) return t('tools.cannotRun', { reason: broken.reason });
  if (values('installStopped')) return t('tools.installStopped');
  return coreText(text);
}

export function history(toolId: string): Promise<InstallRecord[]> {
  return invoke('get_install_history', { toolId, limit: 20 });
}

// What detect_local_nodejs answers, as the core's record writes it.
export type LocalNode = Reply<'LocalNodeEnv'>;
