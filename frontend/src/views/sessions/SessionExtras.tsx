// The selected session's summary, checkpoints and memories, each in its own dialog.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';

import { confirm, prompt } from '../../app/dialogs';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke, listen, type Reply } from '../../ipc/invoke';
import { CodeEditor } from '../../kit/CodeEditor';
import { Markdown } from '../../kit/Markdown';
import { Modal } from '../../kit/Modal';
import { ProgressLog } from '../../kit/Progress';
import { Empty, Loading } from '../../kit/States';
import type { SessionRow } from './model';
import { ensureRecord } from './store';

type Panel = 'summary' | 'checkpoints' | 'memories';
const panel = signal<Panel | null>(null);

type Summary = Reply<'SessionSummary'>;

function SummaryPanel({ r }: { r: SessionRow }) {
  const [s, setS] = useState<Summary | null>(null);
  useEffect(() => {
    invoke('generate_session_summary', { projectPath: r.projectPath, claudeSessionId: r.cliId ?? '' }).then(setS, (e) => {
      report(e);
      panel.value = null;
    });
  }, [r.key]);
  if (!s) return <Loading />;
  return (
    <dl class="summary">
      <dt>{t('extras.messages')}</dt>
      <dd>{t('extras.messageCounts', { total: s.total_messages, user: s.human_messages, assistant: s.assistant_messages })}</dd>
      <dt>{t('extras.toolUses')}</dt>
      <dd>{s.tool_use_count}</dd>
      <dt>{t('extras.topics')}</dt>
      <dd>{s.key_topics.join(' · ') || '—'}</dd>
      <dt>{t('extras.filesChanged')}</dt>
      <dd class="mono">{[...s.files_created, ...s.files_modified].join('\n') || '—'}</dd>
      <dt>{t('extras.commands')}</dt>
      <dd class="mono">{s.commands_executed.slice(0, 30).join('\n') || '—'}</dd>
    </dl>
  );
}

type Checkpoint = Reply<'SessionCheckpoint'>;

function CheckpointsPanel({ r }: { r: SessionRow }) {
  const [list, setList] = useState<Checkpoint[] | null>(null);
  const [appId, setAppId] = useState<string | null>(r.appId);
  const load = async (id: string) => setList(await invoke('list_checkpoints', { sessionId: id }));
  useEffect(() => {
    (async () => {
      const id = await ensureRecord(r);
      setAppId(id);
      await load(id);
    })().catch(report);
  }, [r.key]);
  const create = async () => {
    if (!appId) return;
    const name = await prompt(t('extras.newCheckpoint'), t('extras.checkpointName'), new Date().toLocaleString());
    if (!name) return;
    await invoke('create_checkpoint', {
      input: { session_id: appId, name, project_path: r.projectPath, provider_id: r.providerId, claude_session_id: r.cliId },
    });
    await load(appId);
  };
  const restoreOne = async (c: Checkpoint) => {
    if (!(await confirm(t('extras.restoreCheckpointQuestion', { name: c.name }), t('extras.restoreCheckpointBody')))) return;
    await invoke('restore_checkpoint', { checkpointId: c.id });
    toast(t('extras.restored', { name: c.name }));
  };
  const remove = async (c: Checkpoint) => {
    if (!appId || !(await confirm(t('extras.deleteCheckpointQuestion', { name: c.name }), undefined, { danger: true, okLabel: t('common.delete') }))) return;
    await invoke('delete_checkpoint', { checkpointId: c.id });
    await load(appId);
  };
  if (!list) return <Loading />;
  return (
    <>
      <button class="primary" onClick={() => create().catch(report)}>
        {t('extras.newCheckpoint')}
      </button>
      {list.length === 0 ? (
        <Empty>{t('extras.noCheckpoints')}</Empty>
      ) : (
        <ul class="list checkpoints" aria-label={t('extras.checkpoints')}>
          {list.map((c) => (
            <li key={c.id} aria-label={c.name}>
              <span>{c.name}</span> <time class="muted">{c.created_at}</time>
              <button onClick={() => restoreOne(c).catch(report)}>{t('extras.restore')}</button>
              <button onClick={() => remove(c).catch(report)}>{t('common.delete')}</button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

type Memory = Reply<'ProjectMemory'>;

// A note an agent filed (through the MCP tools) and the person has not kept: new sessions are
// not told it until they do. The application's own summaries name the session they came from.
const waitsForKeep = (m: Memory) => m.is_auto && m.source_session_id === null;

function MemoriesPanel({ r }: { r: SessionRow }) {
  const [list, setList] = useState<Memory[] | null>(null);
  const [chunks, setChunks] = useState<string[] | null>(null);
  const [draft, setDraft] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ memory: Memory; text: string } | null>(null);
  const load = async () => setList(await invoke('list_memories', { projectPath: r.projectPath }));
  useEffect(() => {
    load().catch(report);
  }, [r.key]);
  const generate = async () => {
    setChunks([]);
    setDraft(null);
    const off = listen<string>('ai-memory-chunk', (text) => setChunks((c) => [...(c ?? []), text]));
    try {
      setDraft(await invoke('generate_ai_memory', { claudeSessionId: r.cliId ?? '', projectPath: r.projectPath, providerId: r.providerId }));
    } finally {
      off();
    }
  };
  const saveDraft = async () => {
    if (!draft) return;
    await invoke('save_memory', { input: { project_path: r.projectPath, title: r.title, content: draft, source_session_id: r.appId, source_session_title: r.title } });
    setDraft(null);
    setChunks(null);
    await load();
  };
  const saveEdit = async () => {
    if (!editing) return;
    await invoke('update_memory', { id: editing.memory.id, input: { content: editing.text } });
    setEditing(null);
    await load();
  };
  const keep = async (m: Memory) => {
    await invoke('update_memory', { id: m.id, input: { is_auto: false } });
    await load();
  };
  const remove = async (m: Memory) => {
    if (!(await confirm(t('extras.deleteMemoryQuestion', { title: m.title }), undefined, { danger: true, okLabel: t('common.delete') }))) return;
    await invoke('delete_memory', { id: m.id });
    await load();
  };
  // From the Claude Code transcript alone, no model: one memory per session, refreshed when asked again.
  const summarize = async () => {
    const made = await invoke('auto_summarize_session', { projectPath: r.projectPath, sessionId: r.appId ?? r.cliId ?? '', sessionTitle: r.title, claudeSessionId: r.cliId ?? '' });
    if (!made) toast(t('extras.noTranscript'), 'error');
    await load();
  };
  const [promptBlock, setPromptBlock] = useState<string | null>(null);
  const showPrompt = async () => setPromptBlock(await invoke('build_memory_prompt', { projectPath: r.projectPath }));
  return (
    <>
      <button class="primary" disabled={!r.cliId || (chunks !== null && draft === null)} onClick={() => generate().catch(report)}>
        {t('extras.generateMemory')}
      </button>
      {r.providerId === 'claude-code' && (
        <button disabled={!r.cliId} onClick={() => summarize().catch(report)}>
          {t('extras.autoSummary')}
        </button>
      )}
      <button onClick={() => showPrompt().catch(report)}>{t('extras.showPrompt')}</button>
      {promptBlock !== null && (
        <section aria-label={t('extras.promptBlock')}>
          <h4>{t('extras.promptBlock')}</h4>
          {promptBlock ? <pre class="prompt-block">{promptBlock}</pre> : <p class="muted">{t('extras.promptEmpty')}</p>}
        </section>
      )}
      {chunks !== null && <ProgressLog label={t('extras.generating')} lines={[chunks.join('')]} done={draft !== null} />}
      {draft !== null && (
        <div class="draft">
          <Markdown text={draft} />
          <button class="primary" onClick={() => saveDraft().catch(report)}>
            {t('extras.saveMemory')}
          </button>
        </div>
      )}
      {editing && (
        <div class="draft" aria-label={t('extras.editMemory')}>
          <CodeEditor value={editing.memory.content} language="markdown" label={t('extras.editMemory')} onChange={(text) => setEditing({ ...editing, text })} />
          <button class="primary" onClick={() => saveEdit().catch(report)}>
            {t('common.save')}
          </button>
          <button onClick={() => setEditing(null)}>{t('common.cancel')}</button>
        </div>
      )}
      {list === null ? (
        <Loading />
      ) : list.length === 0 ? (
        <Empty>{t('extras.noMemories')}</Empty>
      ) : (
        <ul class="list memories" aria-label={t('extras.memories')}>
          {list.map((m) => (
            <li key={m.id} aria-label={m.title}>
              <strong>{m.title}</strong>
              {waitsForKeep(m) && <p class="hint" role="note">{t('extras.agentMemory')}</p>}
              <Markdown text={m.content} />
              {waitsForKeep(m) && (
                <button class="primary" onClick={() => keep(m).catch(report)}>
                  {t('extras.keepMemory')}
                </button>
              )}
              <button onClick={() => setEditing({ memory: m, text: m.content })}>{t('extras.edit')}</button>
              <button onClick={() => remove(m).catch(report)}>{t('common.delete')}</button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

const TITLES: Record<Panel, 'extras.summary' | 'extras.checkpoints' | 'extras.memories'> = {
  summary: 'extras.summary',
  checkpoints: 'extras.checkpoints',
  memories: 'extras.memories',
};

export function SessionExtras({ r }: { r: SessionRow }) {
  const p = panel.value;
  const close = () => (panel.value = null);
  return (
    <div class="session-extras" role="toolbar" aria-label={t('extras.label')}>
      <button disabled={r.providerId !== 'claude-code' || !r.cliId} onClick={() => (panel.value = 'summary')}>
        {t('extras.summary')}
      </button>
      <button onClick={() => (panel.value = 'checkpoints')}>{t('extras.checkpoints')}</button>
      <button disabled={!r.projectPath} onClick={() => (panel.value = 'memories')}>
        {t('extras.memories')}
      </button>
      {p && (
        <Modal title={`${t(TITLES[p])} · ${r.title}`} onClose={close} wide>
          {p === 'summary' && <SummaryPanel r={r} />}
          {p === 'checkpoints' && <CheckpointsPanel r={r} />}
          {p === 'memories' && <MemoriesPanel r={r} />}
          <div class="dialog-actions">
            <button onClick={close}>{t('common.close')}</button>
          </div>
        </Modal>
      )}
    </div>
  );
}
