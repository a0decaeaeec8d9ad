// Installing Node.js and the agent tools on a connected host: the installer's output streams into
// a log as it comes; afterwards the host's environment is read again so the report shows the new
// programs.
import { signal } from '@preact/signals';
import { useState } from 'preact/hooks';

import { toast } from '../../app/toasts';
import { t } from '../../i18n';
import { coreText } from '../../ipc/core-texts';
import { invoke, listen } from '../../ipc/invoke';
import { SelectField, TextField } from '../../kit/fields';
import { Fold } from '../../kit/Fold';
import { ProgressLog } from '../../kit/Progress';
import { installFailure } from '../tools/install';
import type { RemoteHost } from './model';
import { refreshEnv, reports } from './store';
import { toolName } from '../tools/store';

export const INSTALLABLE = ['claude-code', 'codex', 'gemini', 'opencode', 'kimi-code', 'codebuddy', 'pi', 'grok', 'antigravity'] as const;
const FAMILIES = ['debian', 'rhel', 'alpine'] as const;
const MAX_LINES = 2000;

interface InstallRun {
  hostId: string;
  what: string;
  lines: string[];
  done: boolean;
  failure: string | null;
  // What the installer printed, for a failure whose log no event carried.
  output: string | null;
}
export const installRun = signal<InstallRun | null>(null);

listen<string>('remote-install-progress', (text) => {
  const run = installRun.value;
  if (!run || run.done) return;
  // The core's own lines in the page's language, the installer's as it printed them.
  const lines = [...run.lines, ...String(text).replace(/\r?\n$/, '').split(/\r?\n/).map(coreText)];
  installRun.value = { ...run, lines: lines.slice(-MAX_LINES) };
});

// One install at a time: the log belongs to it.
async function install(h: RemoteHost, what: string, work: () => Promise<string>): Promise<void> {
  if (installRun.value && !installRun.value.done) return;
  installRun.value = { hostId: h.id, what, lines: [], done: false, failure: null, output: null };
  try {
    const out = await work();
    const run = installRun.value;
    // The returned output holds what the events carried; show it only when none came.
    installRun.value = { ...run, lines: run.lines.length ? run.lines : out.split(/\r?\n/).slice(-MAX_LINES), done: true };
    toast(t('remote.installed', { what }));
    // The install is done and said so; an environment that cannot be read again keeps its last
    // report until the user refreshes it.
    await refreshEnv(h).catch(() => undefined);
  } catch (e) {
    const failure = installFailure(e instanceof Error ? e.message : String(e));
    installRun.value = { ...installRun.value!, done: true, failure: failure.text, output: failure.output };
  }
}

export function InstallPanel({ h }: { h: RemoteHost }) {
  const env = reports.value[h.id];
  const [tool, setTool] = useState<string>(INSTALLABLE[0]);
  const [version, setVersion] = useState('');
  const [family, setFamily] = useState<string>(env?.distroFamily && FAMILIES.includes(env.distroFamily as never) ? env.distroFamily : 'debian');
  const [major, setMajor] = useState('20');
  const run = installRun.value?.hostId === h.id ? installRun.value : null;
  const busy = !!installRun.value && !installRun.value.done;
  return (
    <section aria-label={t('remote.install')}>
      <h3>{t('remote.install')}</h3>
      <div class="install-row">
        <SelectField label={t('remote.installTool')} value={tool} options={INSTALLABLE.map((x) => ({ value: x, label: toolName(x) }))} onChange={setTool} />
        <TextField label={t('remote.installVersion')} value={version} onInput={setVersion} placeholder={t('remote.installNewest')} mono />
        <button
          disabled={busy}
          onClick={() => void install(h, toolName(tool), () => invoke('install_remote_tool', { hostId: h.id, toolId: tool, version: version.trim() || null }))}
        >
          {t('remote.installAction', { what: toolName(tool) })}
        </button>
      </div>
      <div class="install-row">
        <SelectField label={t('remote.installFamily')} value={family} options={FAMILIES.map((x) => ({ value: x, label: x }))} onChange={setFamily} />
        <TextField label={t('remote.installMajor')} value={major} onInput={setMajor} mono />
        <button
          disabled={busy}
          onClick={() =>
            void install(h, 'Node.js', () =>
              invoke('install_remote_nodejs', { hostId: h.id, distroFamily: family, isRoot: env?.isRoot ?? false, majorVersion: major.trim() }),
            )
          }
        >
          {t('remote.installAction', { what: 'Node.js' })}
        </button>
      </div>
      {run && !run.failure && <ProgressLog lines={run.lines} label={t('remote.installing', { what: run.what })} done={run.done} />}
      {/* A failure is its sentence; the log that led to it waits behind its fold, as on this machine. */}
      {run?.failure && (
        <>
          <p class="field-error" role="alert">
            {run.failure}
          </p>
          {(run.lines.length > 0 || run.output) && (
            <Fold title={t('tools.showDetails')} openTitle={t('tools.hideDetails')}>
              <pre class="progress-log" aria-label={t('tools.installLogOf', { name: run.what })}>
                {run.lines.length ? run.lines.join('\n') : run.output}
              </pre>
            </Fold>
          )}
        </>
      )}
    </section>
  );
}
