// A tool's MCP servers, per scope where the tool has scopes: the list as the tool keeps it, and
// add, edit, switch on or off and remove. Environment and header values are never listed; the
// form shows the secret ones masked and keeps them unless replaced.
import { useEffect, useState } from 'preact/hooks';

import { confirm } from '../../app/dialogs';
import { errorText, report, toast } from '../../app/toasts';
import { workspace } from '../../app/workspace';
import { t } from '../../i18n';
import { FolderField, SelectField, TextField } from '../../kit/fields';
import { Modal } from '../../kit/Modal';
import { Empty, ErrorState, Loading } from '../../kit/States';
import { projectPath, setProjectPath } from '../terminals/project';
import { draftOf, specOf, type DraftProblem, type McpDraft } from './model';
import { ws } from './store';
import { AGENT_TOOLS, type AgentTool, type McpServer } from './tools';

function problemText(p: DraftProblem): string {
  if (typeof p === 'string') return p === 'name' ? t('agents.mcp.needName') : p === 'command' ? t('agents.mcp.needCommand') : t('agents.mcp.needUrl');
  return t('agents.mcp.badLine', { line: 'env' in p ? p.env : p.headers });
}

function McpForm(p: { tool: AgentTool; server: McpServer | null; scope: string; project: string | null; onClose: () => void; onSaved: () => void }) {
  const api = p.tool.mcp!;
  const [d, setD] = useState<McpDraft>(draftOf(p.server, p.scope));
  const [error, setError] = useState<string | null>(null);
  const set = (k: keyof McpDraft) => (v: string) => setD({ ...d, [k]: v });
  const save = async () => {
    const spec = specOf(d, p.server);
    if (typeof spec === 'string' || !('kind' in spec)) return setError(problemText(spec));
    try {
      if (p.server) await api.update(ws(), p.server.name, d.name.trim(), spec, d.scope, p.project);
      else await api.add(ws(), d.name.trim(), spec, d.scope, p.project);
      toast(t('agents.mcp.saved', { name: d.name.trim() }));
      p.onSaved();
      p.onClose();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Modal title={p.server ? t('agents.mcp.edit', { name: p.server.name }) : t('agents.mcp.addTo', { name: p.tool.name })} onClose={p.onClose}>
      <form class="mcp-form" onSubmit={(e) => (e.preventDefault(), void save())}>
        <TextField label={t('agents.mcp.name')} value={d.name} onInput={set('name')} mono />
        <SelectField
          label={t('agents.mcp.type')}
          value={d.type}
          options={[
            { value: 'stdio', label: 'stdio' },
            { value: 'http', label: 'HTTP' },
            { value: 'sse', label: 'SSE' },
          ]}
          onChange={(v) => setD({ ...d, type: v })}
        />
        {d.type === 'stdio' ? (
          <>
            <TextField label={t('agents.mcp.command')} value={d.command} onInput={set('command')} mono />
            <TextField label={t('agents.mcp.args')} value={d.args} onInput={set('args')} multiline rows={3} hint={t('agents.mcp.argsHint')} />
            <TextField label={t('agents.mcp.env')} value={d.env} onInput={set('env')} multiline rows={3} hint={t('agents.mcp.envHint')} />
          </>
        ) : (
          <>
            <TextField label={t('agents.mcp.url')} value={d.url} onInput={set('url')} mono placeholder="https://…" />
            <TextField label={t('agents.mcp.headers')} value={d.headers} onInput={set('headers')} multiline rows={3} hint={t('agents.mcp.headersHint')} />
          </>
        )}
        {error && (
          <p class="field-error" role="alert">
            {error}
          </p>
        )}
        <div class="dialog-actions">
          <button type="submit" class="primary">
            {t('common.save')}
          </button>
          <button type="button" onClick={p.onClose}>
            {t('common.cancel')}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function McpServers({ tool }: { tool: AgentTool }) {
  const api = tool.mcp!;
  const [scope, setScope] = useState(api.scopes?.[0] ?? '');
  const [list, setList] = useState<McpServer[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<McpServer | 'new' | null>(null);
  const project = projectPath.value.trim() || null;
  const load = () => {
    setError(null);
    api.list(ws(), project).then(setList, (e) => setError(errorText(e)));
  };
  useEffect(load, [tool.id, workspace.value, project]);
  const shown = (list ?? []).filter((s) => !api.scopes || (s.scope ?? api.scopes[0]) === scope);
  const needsProject = scope === 'project' && !project;
  const [file, setFile] = useState<string | null>(null);
  useEffect(() => {
    if (api.path) api.path(ws()).then(setFile, () => setFile(null));
  }, [tool.id, workspace.value]);
  // Every other tool's servers (of the same scope choice, the first list a name is found in),
  // offered to this tool in one go; names it has already are kept as they are.
  const importOthers = async () => {
    const lists = await Promise.all(AGENT_TOOLS.filter((x) => x.id !== tool.id && x.mcp).map((x) => x.mcp!.list(ws(), project).catch(() => [] as McpServer[])));
    const byName = new Map<string, McpServer>();
    for (const s of lists.flat()) if (!byName.has(s.name)) byName.set(s.name, s);
    const r = await api.importServers!(ws(), [...byName.values()]);
    toast(t('agents.mcp.importedFrom', { imported: String(r.imported.length), skipped: String(r.skipped.length) }));
    if (r.errors.length) report(r.errors.join('\n'));
    load();
  };
  const toggle = (s: McpServer) => api.toggle(ws(), s.name, !s.disabled, scope, project).then(load, report);
  const remove = async (s: McpServer) => {
    if (!(await confirm(t('agents.mcp.removeQuestion', { name: s.name }), undefined, { danger: true, okLabel: t('agents.mcp.remove') }))) return;
    await api.remove(ws(), s.name, scope, project).then(load, report);
  };
  return (
    <section class="agent-section" aria-label={t('agents.mcp')}>
      <div class="section-actions">
        {api.scopes && (
          <SelectField label={t('agents.mcp.scope')} value={scope} options={api.scopes.map((s) => ({ value: s, label: t(s === 'user' ? 'agents.mcp.scopeUser' : 'agents.mcp.scopeProject') }))} onChange={setScope} />
        )}
        {scope === 'project' && <FolderField label={t('project.title')} value={projectPath.value} onInput={setProjectPath} />}
        <button class="primary" disabled={needsProject} onClick={() => setEditing('new')}>
          {t('agents.mcp.add')}
        </button>
        {api.importServers && <button onClick={() => importOthers().catch(report)}>{t('agents.mcp.importOthers')}</button>}
      </div>
      {file && (
        <p class="muted" aria-label={t('agents.mcp.file')}>
          {t('agents.mcp.keptIn')} <span class="mono">{file}</span>
        </p>
      )}
      {error ? (
        <ErrorState text={error} retry={load} />
      ) : list === null ? (
        <Loading />
      ) : needsProject ? (
        <Empty>{t('agents.mcp.needProject')}</Empty>
      ) : !shown.length ? (
        <Empty>{t('agents.mcp.none')}</Empty>
      ) : (
        <ul class="list mcp-list" aria-label={t('agents.mcp.listOf', { name: tool.name })}>
          {shown.map((s) => (
            <li key={s.name} class={`mcp-server${s.disabled ? ' disabled' : ''}`} aria-label={s.name}>
              <strong class="mono">{s.name}</strong>
              <span class="tool-badge">{s.type}</span>
              <span class="mono muted">{s.type === 'stdio' ? [s.command, ...s.args].join(' ') : s.url}</span>
              {Object.keys(s.type === 'stdio' ? s.env : s.headers).length > 0 && <span class="muted">{Object.keys(s.type === 'stdio' ? s.env : s.headers).join(', ')}</span>}
              <label class="check">
                <input type="checkbox" checked={!s.disabled} aria-label={t('agents.mcp.enabledOf', { name: s.name })} onChange={() => void toggle(s)} />
                {t('agents.mcp.enabled')}
              </label>
              <button aria-label={t('agents.mcp.editOf', { name: s.name })} onClick={() => setEditing(s)}>
                {t('agents.edit')}
              </button>
              <button class="danger" aria-label={t('agents.mcp.removeOf', { name: s.name })} onClick={() => void remove(s)}>
                {t('agents.mcp.remove')}
              </button>
            </li>
          ))}
        </ul>
      )}
      {editing && <McpForm tool={tool} server={editing === 'new' ? null : editing} scope={scope} project={project} onClose={() => setEditing(null)} onSaved={load} />}
    </section>
  );
}
