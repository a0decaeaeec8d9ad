// The terminals' side panel: the agent tools (launch, enable; install for a missing one), the
// built-in assistant, the project folder new terminals start in, and the snippets.
import { confirm } from '../../app/dialogs';
import { showView } from '../../app/registry';
import { report } from '../../app/toasts';
import { workspace, workspaces } from '../../app/workspace';
import { t } from '../../i18n';
import { Modal } from '../../kit/Modal';
import { TextField } from '../../kit/fields';
import { markedBreaks } from '../mcp/words';
import { countUse, deleteSnippet, saveSnippet, snippets, type Snippet } from '../snippets/store';
import { hostOf } from '../git/on-host';
import { selectedId, showHostTab } from '../remote/store';
import { hostDetecting, hostTools, loadHostTools, rowsOnHost } from '../tools/host-tools';
import { detecting, redetect, setEnabled, toolRows, versionLabel } from '../tools/store';
import { Assistant } from './Assistant';
import { ProjectField } from './ProjectField';
import { PinnedTasks } from '../tasks/TasksView';
import { SlashCommands } from './SlashCommands';
import { openSpawnDialog } from './SpawnDialog';
import { terminals } from './terminals';
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';

// On a remote workspace the rows are the host's: its copies of the tools, found there.
function ToolList({ hostId }: { hostId: string | null }) {
  const texts = { detecting: t('tools.detecting'), missing: t('tools.notInstalled'), installed: t('tools.installed') };
  useEffect(() => {
    if (hostId) loadHostTools(hostId).catch(report);
  }, [hostId]);
  const found = hostId ? hostTools.value[hostId] : undefined;
  const rows = hostId ? rowsOnHost(toolRows.value, found ?? []) : toolRows.value;
  const busy = (id: string) => (hostId ? hostDetecting.value.has(hostId) : detecting.value.has(id));
  const install = () => {
    if (!hostId) return showView('tools');
    // A host's installs are on its page in the Remote hosts view.
    selectedId.value = hostId;
    showView('remote');
    showHostTab('overview');
  };
  return (
    <ul class="list tool-list" aria-label={t('tools.title')}>
      {rows.map((tool) => (
        <li key={tool.id} class={`tool${tool.installed ? ' installed' : ''}${tool.enabled ? '' : ' disabled'}`} data-tool={tool.id} aria-label={tool.name}>
          <div class="row">
            <input type="checkbox" aria-label={t('tools.enable', { name: tool.name })} checked={tool.enabled} onChange={(e) => void setEnabled(tool.id, e.currentTarget.checked)} />
            <span class="name">{tool.name}</span>
            <span class="version">{versionLabel(tool, busy(tool.id), texts)}</span>
          </div>
          {tool.installed && (
            <div class="path mono" title={tool.customPath ?? tool.executable}>
              {tool.customPath ?? tool.executable}
            </div>
          )}
          {tool.installed ? (
            <button class="launch" aria-label={t('tools.launch', { name: tool.name })} disabled={!tool.enabled} onClick={() => openSpawnDialog(tool.id)}>
              {t('tools.launchShort')}
            </button>
          ) : (
            <button class="launch" aria-label={t('tools.installAction', { name: tool.name })} onClick={install}>
              {t('tools.installShort')}
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

const editing = signal<Snippet | 'new' | null>(null);

function SnippetEditor() {
  const s = editing.value;
  const [title, setTitle] = useState(s && s !== 'new' ? s.title : '');
  const [category, setCategory] = useState(s && s !== 'new' ? (s.category ?? '') : '');
  const [content, setContent] = useState(s && s !== 'new' ? s.content : '');
  const [errors, setErrors] = useState<{ title?: string; content?: string }>({});
  const close = () => (editing.value = null);
  const save = async () => {
    const missing = { title: title.trim() ? undefined : t('field.required'), content: content ? undefined : t('field.required') };
    setErrors(missing);
    if (missing.title || missing.content) return;
    try {
      await saveSnippet(s && s !== 'new' ? s.id : null, { title: title.trim(), content, category: category.trim() || null });
      close();
    } catch (e) {
      report(e);
    }
  };
  return (
    <Modal title={s === 'new' ? t('snippets.new') : t('snippets.edit')} onClose={close}>
      <TextField label={t('snippets.titleField')} value={title} onInput={setTitle} error={errors.title} />
      <TextField label={t('snippets.category')} value={category} onInput={setCategory} />
      <TextField label={t('snippets.content')} value={content} onInput={setContent} multiline rows={6} error={errors.content} />
      <div class="dialog-actions">
        <button class="primary" onClick={save}>
          {t('common.save')}
        </button>
        <button onClick={close}>{t('common.cancel')}</button>
      </div>
    </Modal>
  );
}

// A snippet an agent saved is shown as it will arrive, line breaks marked, before its first use.
function agentSnippetSeen(s: Snippet): Promise<boolean> {
  if (!s.from_agent || s.use_count) return Promise.resolve(true);
  return confirm(t('snippets.agentQuestion', { title: s.title }), <pre class="snippet-preview" aria-label={t('snippets.content')}>{markedBreaks(s.content)}</pre>, {
    okLabel: t('snippets.insertShort'),
  });
}

async function useSnippet(s: Snippet): Promise<void> {
  try {
    if (!(await agentSnippetSeen(s))) return;
    if (await terminals.paste(s.content)) await countUse(s.id);
  } catch (e) {
    report(e);
  }
}

async function removeSnippet(s: Snippet): Promise<void> {
  if (!(await confirm(t('snippets.deleteQuestion', { title: s.title }), undefined, { danger: true, okLabel: t('common.delete') }))) return;
  deleteSnippet(s.id).catch(report);
}

export function TerminalsSide() {
  const hostId = hostOf(workspace.value);
  const hostName = workspaces.value.find((w) => w.id === workspace.value)?.display_name ?? hostId;
  return (
    <div class="side-sections">
      <section>
        <header>
          <h2>{t('tools.title')}</h2>
          <button aria-label={t('tools.redetect')} title={t('tools.redetect')} onClick={() => void (hostId ? loadHostTools(hostId, true).catch(report) : redetect())}>
            ↻
          </button>
        </header>
        {hostId && <p class="hint">{t('tools.onHost', { host: hostName ?? hostId })}</p>}
        <ToolList hostId={hostId} />
      </section>
      <Assistant />
      <section>
        <ProjectField />
      </section>
      <PinnedTasks />
      <section>
        <SlashCommands />
      </section>
      <section class="grow">
        <header>
          <h2>{t('snippets.title')}</h2>
          <button aria-label={t('snippets.new')} title={t('snippets.new')} onClick={() => (editing.value = 'new')}>
            ＋
          </button>
        </header>
        <ul class="list snippet-list" aria-label={t('snippets.title')}>
          {snippets.value.map((s) => (
            <li key={s.id} class="snippet" aria-label={s.title} title={s.content}>
              <span class="name">{s.title}</span>
              {s.from_agent && (
                <span class="badge" title={t('snippets.fromAgent')} aria-label={t('snippets.fromAgent')}>
                  ⚙
                </span>
              )}
              {!!s.use_count && <span class="count" aria-label={t('snippets.uses')}>{s.use_count}</span>}
              <button aria-label={t('snippets.insert')} onClick={() => void useSnippet(s)}>
                {t('snippets.insertShort')}
              </button>
              <button aria-label={t('snippets.edit')} onClick={() => (editing.value = s)}>
                ✎
              </button>
              <button aria-label={t('common.delete')} onClick={() => void removeSnippet(s)}>
                🗑
              </button>
            </li>
          ))}
        </ul>
      </section>
      {editing.value && <SnippetEditor key={editing.value === 'new' ? 'new' : editing.value.id} />}
    </div>
  );
}

