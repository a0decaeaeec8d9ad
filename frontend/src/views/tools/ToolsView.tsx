// The tools view: the nine agent tools with install state and version; install or change the
// version from the installable list with the live progress log; the install history; custom
// paths; the npm registry in use; the local Node.js probe and its custom path.
import { useEffect, useState } from 'preact/hooks';

import { report, errorText } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { TextField } from '../../kit/fields';
import { Fold } from '../../kit/Fold';
import { ProgressLog } from '../../kit/Progress';
import { Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import { SettingField } from '../settings/SettingField';
import { settings } from '../settings/store';
import { failureLog, history, install, loadVersions, run, SCRIPT_INSTALLS, stopInstall, versions, type InstallRecord, type LocalNode } from './install';
import { detecting, redetect, toolRows, versionLabel, type ToolRow } from './store';
import { registryProblem } from './registry';
import { ToolPath } from './ToolPath';
import { VersionDialog } from './VersionDialog';

export const NPM_REGISTRY_KEY = 'install.npmRegistry';

function VersionPicker({ tool }: { tool: ToolRow }) {
  const list = versions.value[tool.id];
  const [version, setVersion] = useState('');
  const [choosing, setChoosing] = useState(false);
  const busy = !!run.value && !run.value.done;
  if (SCRIPT_INSTALLS[tool.id])
    return (
      <button class="primary" disabled={busy} onClick={() => void install(tool.id, '')}>
        {tool.installed ? t('tools.reinstallLatest') : t('tools.installLatest')}
      </button>
    );
  // An open dialog stays open while a detection that ends meanwhile changes the card under it.
  const dialog = choosing && <VersionDialog tool={tool} onClose={() => setChoosing(false)} />;
  // An installed tool changes version only to one the person picked in the dialog.
  if (tool.installed)
    return (
      <span class="version-picker">
        <button class="primary" aria-label={t('tools.changeVersionOf', { name: tool.name })} disabled={busy} onClick={() => setChoosing(true)}>
          {t('tools.changeVersion')}
        </button>
        {dialog}
      </span>
    );
  return (
    <span class="version-picker">
      {dialog}
      {list === undefined && (
        <button aria-label={t('tools.loadVersionsOf', { name: tool.name })} onClick={() => void loadVersions(tool.id)}>
          {t('tools.loadVersions')}
        </button>
      )}
      {list === 'loading' && <span class="muted">{t('tools.loadingVersions')}</span>}
      {list && typeof list === 'object' && !Array.isArray(list) && (
        <span class="field-error" role="alert">
          {list.error}
        </span>
      )}
      {Array.isArray(list) && (
        <select aria-label={t('tools.versionOf', { name: tool.name })} value={version} onChange={(e) => setVersion(e.currentTarget.value)}>
          <option value="">{t('tools.latest')}</option>
          {list.map((v) => (
            <option key={v} value={v}>
              {v}
            </option>
          ))}
        </select>
      )}
      <button class="primary" aria-label={t('tools.installVersionOf', { name: tool.name })} disabled={busy} onClick={() => void install(tool.id, version)}>
        {t('tools.installShort')}
      </button>
    </span>
  );
}

function History({ tool }: { tool: ToolRow }) {
  const [rows, setRows] = useState<InstallRecord[] | null>(null);
  useEffect(() => {
    history(tool.id).then(setRows, report);
  }, [tool.id, run.value?.done]);
  if (!rows) return <Loading />;
  if (!rows.length) return <p class="muted">{t('tools.noHistory')}</p>;
  return (
    <Table
      label={t('tools.historyOf', { name: tool.name })}
      rowKey={(r) => String(r.id)}
      rows={rows}
      columns={[
        { title: t('tools.history.when'), cell: (r) => r.installed_at },
        { title: t('tools.history.version'), cell: (r) => `${r.previous_version ? r.previous_version + ' → ' : ''}${r.version}` },
        { title: t('tools.history.status'), cell: (r) => r.status },
        { title: t('tools.history.package'), cell: (r) => r.npm_package, class: 'mono' },
      ]}
    />
  );
}

// How long a running install has run (npm can be slow to say anything).
function Elapsed(p: { startedAt: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const seconds = Math.max(0, Math.floor((now - p.startedAt) / 1000));
  const time = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
  return (
    <p class="install-elapsed" role="timer">
      {t('tools.elapsed', { time })}
    </p>
  );
}

function ToolCard({ tool }: { tool: ToolRow }) {
  const [open, setOpen] = useState(false);
  const texts = { detecting: t('tools.detecting'), missing: t('tools.notInstalled'), installed: t('tools.installed') };
  return (
    <li class={`tool-card${tool.installed ? ' installed' : ''}`} aria-label={tool.name}>
      <div class="tool-head">
        <strong>{tool.name}</strong>
        <span class="version">{versionLabel(tool, detecting.value.has(tool.id), texts)}</span>
        <span class="path mono muted">{tool.installed ? (tool.customPath ?? tool.executable) : ''}</span>
        <VersionPicker tool={tool} />
        <button aria-expanded={open} aria-label={t('tools.detailsOf', { name: tool.name })} onClick={() => setOpen(!open)}>
          {open ? '▾' : '▸'}
        </button>
      </div>
      {run.value?.toolId === tool.id && (
        <div class="install-run">
          {!run.value.done && <Elapsed startedAt={run.value.startedAt} />}
          {/* Cancel ends npm's process group at once; the install then answers "stopped". */}
          {!(run.value.done && run.value.failed) && (
            <ProgressLog label={t('tools.installingOf', { name: tool.name })} lines={run.value.lines} done={run.value.done} onCancel={() => void stopInstall(tool.id).catch(report)} />
          )}
          {run.value.done && (
            <p class={run.value.failed ? 'field-error' : 'ok'} role={run.value.failed ? 'alert' : 'status'}>
              {run.value.result}
            </p>
          )}
          {/* A failure is its sentence above; the log that led to it waits behind its fold. */}
          {run.value.done && run.value.failed && failureLog(run.value) && (
            <Fold title={t('tools.showDetails')} openTitle={t('tools.hideDetails')}>
              <pre class="progress-log" aria-label={t('tools.installLogOf', { name: tool.name })}>
                {failureLog(run.value)}
              </pre>
            </Fold>
          )}
        </div>
      )}
      {open && (
        <div class="tool-details">
          <ToolPath tool={tool} />
          <h4>{t('tools.history')}</h4>
          <History tool={tool} />
        </div>
      )}
    </li>
  );
}

// The registry installs and version lists use; a change drops the version lists read from the old one.
function Registry() {
  const stored = settings.value[NPM_REGISTRY_KEY] ?? '';
  useEffect(() => {
    versions.value = {};
  }, [stored]);
  return (
    <SettingField
      def={{
        key: NPM_REGISTRY_KEY,
        label: t('tools.registry'),
        kind: 'text',
        placeholder: t('tools.registryDefault'),
        hint: t('tools.registryInUse', { registry: stored.trim() || t('tools.registryDefault') }),
        check: registryProblem,
      }}
    />
  );
}

function LocalNodeCard() {
  const [node, setNode] = useState<LocalNode | null>(null);
  const [path, setPath] = useState('');
  const [error, setError] = useState<string | null>(null);
  // Where npm puts the tools it installs: its bin folder need not be on PATH, Tarnlex looks there.
  const [prefix, setPrefix] = useState<string | null>(null);
  const probe = () =>
    invoke('detect_local_nodejs').then((n) => {
      setNode(n);
      if (n.npmInstalled) invoke('get_npm_global_prefix').then(setPrefix, report);
    }, report);
  useEffect(() => {
    void probe();
    invoke('get_local_node_custom_path').then((p) => setPath(p ?? ''), report);
  }, []);
  const save = async (p: string | null) => {
    try {
      await invoke('set_local_node_custom_path', { customPath: p });
      setPath(p ?? '');
      setError(null);
      await probe();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <section class="node-card" aria-label={t('tools.node')}>
      <h3>{t('tools.node')}</h3>
      {!node ? (
        <Loading />
      ) : (
        <p role="status">
          {node.nodeInstalled ? t('tools.nodeFound', { version: node.nodeVersion ?? '?', path: node.nodePath ?? '' }) : t('tools.nodeMissing')}{' '}
          {node.nodeInstalled && !node.nodeMeetsMin && <span class="field-error">{t('tools.nodeTooOld', { min: node.minRequired })}</span>}{' '}
          {node.npmInstalled ? t('tools.npmFound', { version: node.npmVersion ?? '?' }) : t('tools.npmMissing')}
        </p>
      )}
      {node?.npmInstalled && prefix && <p class="hint">{t('tools.npmPrefix', { prefix })}</p>}
      <div class="registry">
        <TextField label={t('tools.nodePath')} value={path} onInput={setPath} mono placeholder={t('tools.nodePathDefault')} error={error} onEnter={() => void save(path.trim() || null)} />
        <button onClick={() => void save(path.trim() || null)}>{t('common.save')}</button>
        <button onClick={() => void save(null)}>{t('common.clear')}</button>
      </div>
    </section>
  );
}

export function ToolsMain() {
  return (
    <div class="page tools-page">
      <header class="page-head">
        <h2>{t('view.tools')}</h2>
        <button onClick={() => void redetect()}>{t('tools.redetect')}</button>
      </header>
      <Registry />
      <ul class="list tool-cards" aria-label={t('tools.title')}>
        {toolRows.value.map((tool) => (
          <ToolCard key={tool.id} tool={tool} />
        ))}
      </ul>
      <LocalNodeCard />
    </div>
  );
}
