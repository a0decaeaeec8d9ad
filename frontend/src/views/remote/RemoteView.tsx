// The remote hosts view: the host list on the side; for the chosen host its connection (with
// the host-key question and the mismatch report), settings, environment report, files and
// terminals.
import { useEffect } from 'preact/hooks';

import { confirm, prompt } from '../../app/dialogs';
import { showView } from '../../app/registry';
import { report } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { CheckField, SelectField } from '../../kit/fields';
import { Empty } from '../../kit/States';
import { Table } from '../../kit/Table';
import { terminals } from '../terminals/terminals';
import { newTmuxName } from '../terminals/on-host';
import { FilesPane } from './Files';
import { InstallPanel } from './Install';
import { HostForm } from './HostForm';
import type { RemoteHost } from './model';
import {
  cancelConnect,
  connect,
  deleteHost,
  disconnect,
  editing,
  hosts,
  loadHosts,
  loadTmux,
  mismatches,
  refreshEnv,
  reports,
  selectedHost,
  selectedId,
  states,
  tmuxSessions,
  hostTab,
  showHostTab,
  type ConnState,
  type HostTab,
} from './store';

const TABS: [HostTab, MessageKey][] = [
  ['overview', 'remote.tabHost'],
  ['files', 'remote.tabFiles'],
  ['terminals', 'remote.tabTerminals'],
];

const stateOf = (h: RemoteHost): ConnState => states.value[h.id] ?? 'disconnected';

export function RemoteSide() {
  return (
    <div class="side-sections">
      <section class="grow">
        <header>
          <h2>{t('remote.hosts')}</h2>
          <button aria-label={t('remote.newHost')} title={t('remote.newHost')} onClick={() => (editing.value = 'new')}>
            ＋
          </button>
        </header>
        <ul class="list host-list" role="listbox" aria-label={t('remote.hosts')}>
          {hosts.value.map((h) => (
            <li
              key={h.id}
              role="option"
              aria-selected={selectedId.value === h.id && editing.value !== 'new'}
              aria-label={h.alias}
              class={`host${selectedId.value === h.id && editing.value !== 'new' ? ' selected' : ''}`}
              onClick={() => {
                selectedId.value = h.id;
                editing.value = null;
              }}
            >
              <span class={`dot ${stateOf(h)}`} aria-hidden="true" />
              <span class="name">{h.alias}</span>
              <span class="muted">{t(`remote.state.${stateOf(h)}`)}</span>
            </li>
          ))}
        </ul>
        {!hosts.value.length && <Empty>{t('remote.noHosts')}</Empty>}
      </section>
    </div>
  );
}

function ConnectBar({ h }: { h: RemoteHost }) {
  const s = stateOf(h);
  const mismatch = mismatches.value[h.id];
  return (
    <section class="connect" aria-label={t('remote.connection')}>
      <p>
        <strong>{`${h.username}@${h.hostname}:${h.port}`}</strong> · {t(`remote.state.${s}`)}
      </p>
      <p class="muted mono">{h.known_host_fingerprint ? t('remote.pinned', { fingerprint: h.known_host_fingerprint }) : t('remote.notPinned')}</p>
      <div class="form-actions">
        {s === 'connecting' ? (
          <>
            <progress aria-label={t('remote.connecting')} />
            <button onClick={() => void cancelConnect(h)}>{t('common.cancel')}</button>
          </>
        ) : s === 'connected' ? (
          <button onClick={() => void disconnect(h)}>{t('remote.disconnect')}</button>
        ) : (
          <button class="primary" onClick={() => void connect(h)}>
            {t('remote.connect')}
          </button>
        )}
        <button onClick={() => (editing.value = 'edit')}>{t('remote.editHost')}</button>
        <button class="danger" onClick={() => void deleteHost(h).catch(report)}>
          {t('remote.deleteHost')}
        </button>
      </div>
      {mismatch && (
        <div class="mismatch" role="alert" aria-label={t('remote.mismatchTitle')}>
          <h3>{t('remote.mismatchTitle')}</h3>
          <p>{t('remote.mismatchBody')}</p>
          <p class="mono">{t('remote.mismatchPinned', { fingerprint: mismatch.pinned ?? '' })}</p>
          <p class="mono">{t('remote.mismatchActual', { fingerprint: mismatch.actual })}</p>
          <button class="danger" onClick={() => void connect(h, true)}>
            {t('remote.resetPin')}
          </button>
        </div>
      )}
    </section>
  );
}

// The host's settings being saved: a terminal opened meanwhile starts once they are in effect,
// as the form already shows them.
let settingsSaved: Promise<unknown> = Promise.resolve();

function Settings({ h }: { h: RemoteHost }) {
  const mode = h.use_local_proxy ? 'local' : h.proxy_url ? 'url' : 'direct';
  const save = (work: () => Promise<unknown>) => {
    settingsSaved = work().then(loadHosts).catch(report);
  };
  return (
    <section aria-label={t('remote.settings')}>
      <h3>{t('remote.settings')}</h3>
      <CheckField label={t('remote.useTmux')} checked={h.use_tmux} onChange={(v) => save(() => invoke('set_remote_host_use_tmux', { id: h.id, useTmux: v }))} />
      <SelectField
        label={t('remote.proxy')}
        value={mode}
        onChange={(m) => {
          if (m !== 'url') return save(() => invoke('set_remote_host_proxy_mode', { id: h.id, mode: m, proxyUrl: null }));
          void (async () => {
            const url = await prompt(t('remote.proxyAddress'), t('remote.proxyAddress'), h.proxy_url ?? '');
            if (url !== null) save(() => invoke('set_remote_host_proxy_mode', { id: h.id, mode: 'url', proxyUrl: url }));
          })();
        }}
        options={[
          { value: 'direct', label: t('remote.proxyDirect') },
          { value: 'local', label: t('remote.proxyLocal') },
          { value: 'url', label: h.proxy_url ? `${t('remote.proxyUrl')}: ${h.proxy_url}` : t('remote.proxyUrl') },
        ]}
      />
    </section>
  );
}

async function setToolPath(h: RemoteHost, tool: string, current: string | null): Promise<void> {
  const path = await prompt(t('remote.toolPathOf', { tool }), t('remote.toolPathHint'), current ?? '', { required: false });
  if (path === null) return;
  await invoke('set_remote_host_tool_path', { hostId: h.id, tool, path: path.trim() || null });
  await refreshEnv(h);
}

function EnvReportView({ h }: { h: RemoteHost }) {
  const r = reports.value[h.id];
  if (!r) return stateOf(h) === 'connected' ? <button onClick={() => void refreshEnv(h).catch(report)}>{t('remote.detectEnv')}</button> : null;
  return (
    <section aria-label={t('remote.env')}>
      <h3>
        {t('remote.env')}{' '}
        <button aria-label={t('remote.detectEnv')} onClick={() => void refreshEnv(h).catch(report)}>
          ↻
        </button>
      </h3>
      <p class="muted">{t('remote.envLine', { distro: r.distroId ?? '?', family: r.distroFamily ?? '?', shell: r.loginShell || r.shell, home: r.homeDir, root: r.isRoot ? t('remote.root') : '' })}</p>
      <Table
        label={t('remote.toolsFound')}
        rows={r.tools}
        rowKey={(x) => x.tool}
        columns={[
          { title: t('remote.tool'), cell: (x) => x.tool },
          { title: t('remote.version'), cell: (x) => (x.installed ? (x.version ?? t('tools.installed')) : <span class="muted">{t('remote.missingHint', { tool: x.tool })}</span>) },
          { title: t('remote.path'), cell: (x) => <span class="mono">{x.path ?? ''}</span> },
          {
            title: '',
            cell: (x) => (
              <button aria-label={t('remote.toolPathOf', { tool: x.tool })} onClick={() => void setToolPath(h, x.tool, x.source === 'custom' ? x.path : null).catch(report)}>
                ✎
              </button>
            ),
          },
        ]}
      />
    </section>
  );
}

function TerminalsPane({ h }: { h: RemoteHost }) {
  const r = reports.value[h.id];
  const agents = (r?.tools ?? []).filter((x) => x.installed && ['claude', 'codex', 'gemini', 'opencode', 'kimi', 'grok', 'codebuddy', 'pi'].includes(x.tool));
  // `session`: a tmux session of the host to attach to; else a new one where the host uses tmux.
  const open = async (command: string, what: string, session?: string) => {
    await settingsSaved;
    const host = hosts.value.find((x) => x.id === h.id) ?? h;
    const tmuxSession = session ?? (host.use_tmux ? newTmuxName() : null);
    showView('terminals');
    terminals.openRemote(host.alias, { hostId: host.id, command, cwd: r?.homeDir || null, tmuxSession }, what).catch(report);
  };
  const connected = stateOf(h) === 'connected';
  // Listed whenever the tab appears on a connected host, as the files are.
  useEffect(() => {
    if (connected && h.use_tmux) void loadTmux().catch(report);
  }, [h.id, connected, h.use_tmux]);
  if (!connected) return <Empty>{t('remote.connectFirst')}</Empty>;
  return (
    <div class="page">
      <div class="form-actions">
        {/* The core runs the host's login shell for this placeholder. */}
        <button onClick={() => void open('@LOGIN_SHELL@', t('terminal.shellTitle'))}>{t('remote.newShell')}</button>
        {agents.map((a) => (
          <button key={a.tool} onClick={() => void open(a.path ?? a.tool, a.tool)}>
            {t('remote.startAgent', { tool: a.tool })}
          </button>
        ))}
      </div>
      {h.use_tmux && (
        <section aria-label={t('remote.tmuxSessions')}>
          <h3>
            {t('remote.tmuxSessions')}{' '}
            <button aria-label={t('remote.refreshTmux')} onClick={() => void loadTmux().catch(report)}>
              ↻
            </button>
          </h3>
          <ul class="list">
            {tmuxSessions.value.map((name) => (
              <li key={name} class="tmux-row">
                <span class="mono">{name}</span>
                <button onClick={() => void open('@LOGIN_SHELL@', name, name)}>{t('remote.attach')}</button>
                <button
                  class="danger"
                  onClick={() => void invoke('kill_remote_tmux_session', { hostId: h.id, sessionName: name, legacy: false }).then(loadTmux).catch(report)}
                >
                  {t('remote.killTmux')}
                </button>
              </li>
            ))}
          </ul>
          {!tmuxSessions.value.length && <p class="muted">{t('remote.noTmux')}</p>}
          {tmuxSessions.value.length > 0 && (
            <button class="danger" onClick={() => void killTmuxServer(h).catch(report)}>
              {t('remote.killTmuxServer')}
            </button>
          )}
        </section>
      )}
    </div>
  );
}

// Every tmux session of the host ends, and the programs in them, after the question.
async function killTmuxServer(h: RemoteHost): Promise<void> {
  if (!(await confirm(t('remote.killTmuxServerQuestion', { host: h.alias }), t('remote.killTmuxServerBody'), { danger: true, okLabel: t('remote.killTmuxServer') }))) return;
  await invoke('kill_remote_tmux_server', { hostId: h.id });
  await loadTmux();
}

export function RemoteMain() {
  if (editing.value === 'new') return <HostForm />;
  const h = selectedHost();
  if (!h) return <Empty>{t('remote.pickHost')}</Empty>;
  // Keyed by the host, so another host's edit starts from its own fields.
  if (editing.value === 'edit') return <HostForm key={h.id} host={h} />;
  return (
    <div class="remote-main">
      <div role="tablist" class="subtabs" aria-label={t('remote.sections')}>
        {TABS.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={hostTab.value === id} class={hostTab.value === id ? 'active' : ''} onClick={() => showHostTab(id)}>
            {t(label)}
          </button>
        ))}
      </div>
      {hostTab.value === 'overview' && (
        <div class="page">
          <h2>{h.alias}</h2>
          <ConnectBar h={h} />
          <Settings h={h} />
          <EnvReportView h={h} />
          {stateOf(h) === 'connected' && <InstallPanel h={h} />}
        </div>
      )}
      {hostTab.value === 'files' && (stateOf(h) === 'connected' ? <FilesPane h={h} /> : <Empty>{t('remote.connectFirst')}</Empty>)}
      {hostTab.value === 'terminals' && <TerminalsPane h={h} />}
    </div>
  );
}
