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
  // What npm printed for a failed install, when its log is no part of the result's sentence.
  output: string | null;
  startedAt: number;
}

export const run = signal<InstallRun | null>(null);
export const versions = signal<Record<string, string[] | 'loading' | { error: string }>>({});

const PROGRESS_EVENT = { claude: 'claude-install-progress', other: 'tool-install-progress' };

// How many of the newest versions the version dialog offers: a package has hundreds, a person
// going back picks among the recent ones.
export const RECENT_VERSIONS = 20;

export interface VersionChoice {
  version: string;
  installed: boolean;
  latest: boolean;
}

// Whether a detected version ("1.0.3", "v1.0.3", "1.0.3 (Claude Code)") is this release.
export function isVersion(detected: string | null, version: string): boolean {
  if (!detected) return false;
  return detected.split(/[^\w.+-]+/).some((w) => w === version || w === `v${version}`);
}

// The newest versions first (as the list comes), the installed one among them even when older.
export function versionChoices(list: readonly string[], installed: string | null, limit = RECENT_VERSIONS): VersionChoice[] {
  const shown = list.slice(0, limit);
  const own = list.find((v) => isVersion(installed, v));
  if (own && !shown.includes(own)) shown.push(own);
  return shown.map((version) => ({ version, installed: isVersion(installed, version), latest: version === list[0] }));
}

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
  const current: InstallRun = { toolId, lines: [], done: false, result: null, failed: false, output: null, startedAt: Date.now() };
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
    const failure = installFailure(e instanceof Error ? e.message : String(e));
    run.value = { ...run.value!, done: true, failed: true, result: failure.text, output: failure.output };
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
// A failure of npm itself is one sentence, with npm's log apart.
export function installFailure(text: string): { text: string; output: string | null } {
  const values = (code: CoreTextName): Record<string, string> | null => {
    if (!isCoreText(text, code)) return null;
    try {
      return JSON.parse(text.slice(CORE_TEXTS[code].text.length)) as Record<string, string>;
    } catch {
      return null;
    }
  };
  const said = (sentence: string) => ({ text: sentence, output: null });
  const old = values('nodeTooOld');
  if (old) return said(t('tools.nodeTooOldFor', { node: old.node, package: old.package, range: old.range, major: /\d+/.exec(old.range)?.[0] ?? 'lts' }));
  const broken = values('toolCannotRun');
  if (broken) return said(t('tools.cannotRun', { reason: broken.reason }));
  if (values('installStopped')) return said(t('tools.installStopped'));
  const npm = values('installFailed');
  if (npm) return { text: coreText(npm.reason), output: npm.output || null };
  return said(coreText(text));
}

// What a failed install's details show: its whole log as it came (npm's lines among the core's),
// or npm's own output when no line arrived.
export function failureLog(r: InstallRun): string {
  return r.lines.length ? r.lines.join('\n') : (r.output ?? '');
}

export function history(toolId: string): Promise<InstallRecord[]> {
  return invoke('get_install_history', { toolId, limit: 20 });
}

// What detect_local_nodejs answers, as the core's record writes it.
export type LocalNode = Reply<'LocalNodeEnv'>;
