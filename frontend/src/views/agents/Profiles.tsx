// A tool's API profiles: the list with the active one marked, create / edit / delete / switch,
// the connection test with its latency, the model list, copying to another workspace, sharing one,
// importing the current login or other tools' profiles, and the environment the tool will see. Keys are shown masked; revealing
// one asks the core for it.
import { useEffect, useRef, useState } from 'preact/hooks';

import { confirm, forceIfAsked, prompt } from '../../app/dialogs';
import { report, toast } from '../../app/toasts';
import { workspace, workspaces } from '../../app/workspace';
import { t } from '../../i18n';
import { isCoreText } from '../../ipc/core-texts';
import { invoke } from '../../ipc/invoke';
import { Empty, Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import { recordRows } from './model';
import { CrossImport } from './CrossImport';
import { ProfileForm } from './ProfileForm';
import { keyOf, listProfiles, testProfile, testText, ws, wsId, type ShownProfile } from './store';
import type { AgentTool } from './tools';

function KeyCell({ tool, p }: { tool: AgentTool; p: ShownProfile }) {
  const [shown, setShown] = useState<string | null>(null);
  if (!p.masked) return <span class="muted">{p.auth_type === 'oauth' ? t('agents.oauthLogin') : '—'}</span>;
  const toggle = async () => {
    if (shown !== null) return setShown(null);
    setShown(await keyOf(tool, p.id));
  };
  return (
    <span class="key-cell">
      <code class="key">{shown ?? p.masked}</code>
      <button aria-pressed={shown !== null} aria-label={t(shown !== null ? 'agents.hideKeyOf' : 'agents.revealKeyOf', { name: p.name })} onClick={() => toggle().catch(report)}>
        {shown !== null ? '◉' : '◎'}
      </button>
    </span>
  );
}

function ActiveEnv({ tool, version }: { tool: AgentTool; version: number }) {
  const [env, setEnv] = useState<Record<string, string> | null>(null);
  useEffect(() => {
    invoke('get_workspace_active_env', { workspaceId: wsId(), toolId: tool.id }).then(setEnv, () => setEnv({}));
  }, [tool.id, version, workspace.value]);
  if (!env) return null;
  const rows = recordRows(env);
  return (
    <section aria-label={t('agents.activeEnv')}>
      <h4>{t('agents.activeEnv')}</h4>
      {rows.length ? (
        <Table label={t('agents.activeEnv')} rowKey={(r) => r.name} rows={rows} columns={[{ title: t('agents.variable'), cell: (r) => r.name, class: 'mono' }, { title: t('agents.value'), cell: (r) => r.value, class: 'mono' }]} />
      ) : (
        <p class="muted">{t('agents.noEnv')}</p>
      )}
    </section>
  );
}

export function Profiles({ tool }: { tool: AgentTool }) {
  const api = tool.profiles!;
  const [list, setList] = useState<ShownProfile[] | null>(null);
  const [editing, setEditing] = useState<ShownProfile | 'new' | null>(null);
  const [results, setResults] = useState<Record<string, string>>({});
  const [models, setModels] = useState<Record<string, string[]>>({});
  const [version, setVersion] = useState(0);
  // Reads that overlap (two quick switches) may answer out of order: only the latest one shows.
  const reads = useRef(0);
  const load = () => {
    const read = ++reads.current;
    return listProfiles(tool).then(
      (l) => {
        if (read !== reads.current) return;
        setList(l);
        setVersion((v) => v + 1);
      },
      (e) => {
        if (read !== reads.current) return;
        setList([]);
        report(e);
      },
    );
  };
  useEffect(() => {
    setList(null);
    void load();
  }, [tool.id, workspace.value]);

  const run = (what: Promise<unknown>, done?: string) =>
    what.then(
      () => {
        if (done) toast(done);
        return load();
      },
      (e) => report(e),
    );
  // A login whose refresh token is recorded as expired often still works: offered, not refused.
  const select = (p: ShownProfile | null) =>
    run(
      forceIfAsked(
        (force) => api.select(p ? p.id : null, ws(), force),
        (refusal) => p !== null && isCoreText(refusal, 'oauthRefreshExpired'),
        t('agents.switchAnywayQuestion', { name: p?.name ?? '' }),
        t('agents.switchAnyway'),
      ).then((switched) => {
        if (switched) toast(p ? t('agents.switched', { name: p.name }) : t('agents.switchedOff'));
      }),
    );
  const remove = async (p: ShownProfile) => {
    if (!(await confirm(t('agents.deleteQuestion', { name: p.name }), undefined, { danger: true, okLabel: t('common.delete') }))) return;
    await run(api.remove(p.id, ws()), t('agents.deleted', { name: p.name }));
  };
  // A Claude Code login kept as a profile is checked and listed with its own OAuth token.
  const claudeLogin = (p: ShownProfile) => tool.id === 'claude-code' && p.auth_type === 'oauth';
  const test = async (p: ShownProfile) => {
    setResults((r) => ({ ...r, [p.id]: t('agents.testing') }));
    try {
      const r = claudeLogin(p)
        ? await invoke('test_oauth_credentials', { toolId: tool.id, profileId: p.id })
        : await testProfile(tool, { provider: p.provider, baseUrl: p.base_url, model: p.model, apiKey: await keyOf(tool, p.id) });
      setResults((x) => ({ ...x, [p.id]: testText(r) }));
    } catch (e) {
      setResults((x) => ({ ...x, [p.id]: String(e instanceof Error ? e.message : e) }));
    }
  };
  const listModels = async (p: ShownProfile) => {
    try {
      const m = claudeLogin(p)
        ? await invoke('fetch_claude_oauth_models', { profileId: p.id, useProxy: p.use_proxy })
        : await invoke('fetch_provider_models', { toolId: tool.id, baseUrl: p.base_url, apiKey: await keyOf(tool, p.id) });
      setModels((x) => ({ ...x, [p.id]: m }));
    } catch (e) {
      report(e, t('agents.modelsOf', { name: p.name }));
    }
  };
  const importLogin = async () => {
    const name = await prompt(t('agents.importLogin'), t('agents.profileName'));
    if (!name) return;
    const provider = api.importProviders ? await prompt(t('agents.importLogin'), t('agents.loginProvider'), api.importProviders[0]) : '';
    if (provider === null) return;
    await run(api.importLogin!(name, ws(), provider.trim()), t('agents.imported', { name }));
  };
  const copyTo = async (p: ShownProfile, target: string) => {
    try {
      // The target takes no login and no second profile of a name it has; an address only this
      // machine or its network reaches is said before the copy is made.
      const offered = await invoke('list_workspace_copy_candidates', { sourceWorkspace: wsId(), targetWorkspace: target, toolId: tool.id });
      const where = workspaces.value.find((w) => w.id === target)?.display_name ?? target;
      const candidate = offered.find((c) => c.id === p.id);
      if (!candidate) return report(t('agents.copyNotOffered', { name: p.name, target: where }));
      if (candidate.urlRisk !== 'none' && !(await confirm(t('agents.copyRiskQuestion', { name: p.name, target: where }), candidate.riskReason, { okLabel: t('agents.copyAnyway') })))
        return;
      const r = await invoke('copy_profiles_to_workspace', { items: [{ sourceProfileId: p.id }], targetWorkspace: target });
      if (r.errors.length) report(r.errors.join('\n'));
      else toast(t('agents.copied', { name: p.name, target: where }));
    } catch (e) {
      report(e);
    }
  };
  // The share text carries the key: it goes to the clipboard, never into the page.
  const share = async (p: ShownProfile) => {
    try {
      const text = await invoke('share_api_profile_one', { profileId: p.id });
      await invoke('write_clipboard_text', { text });
      toast(t('agents.sharedOf', { name: p.name }));
    } catch (e) {
      report(e, t('agents.shareOf', { name: p.name }));
    }
  };
  const others = workspaces.value.filter((w) => w.id !== workspace.value);

  return (
    <section class="agent-section" aria-label={t('agents.profiles')}>
      <div class="section-actions">
        {api.create && (
          <button class="primary" onClick={() => setEditing('new')}>
            {t('agents.newProfile')}
          </button>
        )}
        {api.importLogin && <button onClick={() => void importLogin()}>{t('agents.importLogin')}</button>}
        <button onClick={() => void select(null)}>{t('agents.useNone')}</button>
      </div>
      {list === null ? (
        <Loading />
      ) : !list.length ? (
        <Empty>{t('agents.noProfiles')}</Empty>
      ) : (
        <ul class="list profile-list" aria-label={t('agents.profilesOf', { name: tool.name })}>
          {list.map((p) => (
            <li key={p.id} class={`profile${p.is_active ? ' active' : ''}`} aria-label={p.name} aria-current={p.is_active ? 'true' : undefined}>
              <div class="profile-head">
                <span class="active-mark" aria-label={p.is_active ? t('agents.active') : undefined}>
                  {p.is_active ? '●' : '○'}
                </span>
                <strong>{p.name}</strong>
                {p.provider && <span class="tool-badge">{p.provider}</span>}
                <span class="mono muted">{p.base_url}</span>
                {p.model && <span class="mono">{p.model}</span>}
                <KeyCell tool={tool} p={p} />
              </div>
              <div class="profile-actions">
                <button disabled={p.is_active} aria-label={t('agents.switchTo', { name: p.name })} onClick={() => void select(p)}>
                  {t('agents.switch')}
                </button>
                {(p.masked || claudeLogin(p)) && (
                  <button aria-label={t('agents.testOf', { name: p.name })} onClick={() => void test(p)}>
                    {t('agents.test')}
                  </button>
                )}
                {((p.masked && p.base_url) || claudeLogin(p)) && (
                  <button aria-label={t('agents.modelsOf', { name: p.name })} onClick={() => void listModels(p)}>
                    {t('agents.models')}
                  </button>
                )}
                {api.update && (
                  <button aria-label={t('agents.editOf', { name: p.name })} onClick={() => setEditing(p)}>
                    {t('agents.edit')}
                  </button>
                )}
                {others.length > 0 && (
                  <select aria-label={t('agents.copyOf', { name: p.name })} value="" onChange={(e) => e.currentTarget.value && void copyTo(p, e.currentTarget.value)}>
                    <option value="">{t('agents.copyTo')}</option>
                    {others.map((w) => (
                      <option key={w.id} value={w.id}>
                        {w.display_name ?? w.id}
                      </option>
                    ))}
                  </select>
                )}
                {p.masked && (
                  <button aria-label={t('agents.shareOf', { name: p.name })} onClick={() => void share(p)}>
                    {t('agents.share')}
                  </button>
                )}
                <button class="danger" aria-label={t('agents.deleteOf', { name: p.name })} onClick={() => void remove(p)}>
                  {t('common.delete')}
                </button>
              </div>
              {results[p.id] && (
                <p class="test-result" role="status" aria-label={t('agents.testResultOf', { name: p.name })}>
                  {results[p.id]}
                </p>
              )}
              {models[p.id] && (
                <p class="model-list" aria-label={t('agents.modelsOf', { name: p.name })}>
                  {models[p.id].length ? models[p.id].join(', ') : t('agents.noModels')}
                </p>
              )}
            </li>
          ))}
        </ul>
      )}
      {api.crossImport && <CrossImport api={api.crossImport} ws={ws()} onImported={() => void load()} />}
      <ActiveEnv tool={tool} version={version} />
      {editing && <ProfileForm tool={tool} profile={editing === 'new' ? null : editing} onClose={() => setEditing(null)} onSaved={() => void load()} />}
    </section>
  );
}
