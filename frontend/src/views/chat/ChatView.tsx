// The chat area: the side panel lists the open Claude chats (those the core kept over a reload of
// the page too) with what their processes cost, and starts new ones in the project folder; the
// main area shows the active chat's conversation (reply streamed, tool calls and results folded),
// its model and permission pickers, interrupt, close, its MCP servers (state, on/off, reconnect)
// and the composer, which offers the chat's slash commands after a `/` and takes pictures and
// text files chosen, dropped or (pictures) pasted.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../../i18n';
import { Fold } from '../../kit/Fold';
import { Markdown } from '../../kit/Markdown';
import { Empty } from '../../kit/States';
import { ProjectField } from '../terminals/ProjectField';
import { projectPath } from '../terminals/project';
import type { Attachment } from './attachments';
import { commands, loadCommands, matching, slashQuery, type SlashCommand } from './commands';
import { loadMcp, mcpServers, reconnectMcp, toggleMcp } from './mcp';
import type { ChatEntry } from './model';
import { phoneDrafts } from './phone-bridge';
import {
  activeChat, activeKey, attachFile, attachPasted, chats, closeChat, interrupt, loadUsage, releaseImages, restoreChats, send, sendContent, setModel,
  setPermissionMode, startChat, usage, type ChatTab,
} from './store';

const MODELS = ['', 'opus', 'sonnet', 'haiku'];
const MODES = ['bypassPermissions', 'default'];

function Usage() {
  const u = usage.value;
  if (!u) return null;
  return (
    <p class="muted" role="status" aria-label={t('chat.usage')}>
      {t('chat.usage.live', { n: String(u.liveCount), mb: String(u.approxMbTotal) })}
      {u.limit !== null && <> · {t('chat.usage.limit', { n: String(u.limit) })}</>}
      {' · '}
      {u.idleHibernateMinutes !== null ? t('chat.usage.idle', { n: String(u.idleHibernateMinutes) }) : t('chat.usage.noIdle')}
    </p>
  );
}

export function ChatSide() {
  const [mode, setMode] = useState('default');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void restoreChats();
    void loadUsage();
  }, []);
  const start = async () => {
    setBusy(true);
    await startChat(projectPath.value, mode, '');
    setBusy(false);
  };
  return (
    <div class="chat-side">
      <ProjectField />
      <label class="field">
        <span class="label">{t('chat.permissionMode')}</span>
        <select aria-label={t('chat.newPermissionMode')} value={mode} onChange={(e) => setMode(e.currentTarget.value)}>
          {MODES.map((m) => (
            <option key={m} value={m}>{t(`chat.mode.${m}` as 'chat.mode.default')}</option>
          ))}
        </select>
      </label>
      <button type="button" disabled={busy || !projectPath.value} onClick={() => void start()}>
        {t('chat.new')}
      </button>
      <Usage />
      <ul class="chat-list" role="list" aria-label={t('chat.list')}>
        {chats.value.map((c) => (
          <li key={c.key} role="listitem" aria-current={c.key === activeKey.value} class={c.key === activeKey.value ? 'active' : ''}>
            <button type="button" class="link" onClick={() => (activeKey.value = c.key)}>
              {c.cwd.split('/').pop() || c.cwd} · {c.status ? t(isSignedOut(c) && c.status.phase === 'ready' ? 'chat.phase.signedOut' : (`chat.phase.${c.status.phase}` as 'chat.phase.ready')) : t('chat.phase.starting')}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Entry({ e }: { e: ChatEntry }) {
  switch (e.kind) {
    case 'user':
      return (
        <div class="chat-msg user" role="article" aria-label={t('chat.you')}>
          {e.text}
          {!!e.attached?.length && (
            <ul class="chat-attached" role="list" aria-label={t('chat.attach.list')}>
              {e.attached.map((name, i) => <li key={i} class="chip">{name}</li>)}
            </ul>
          )}
        </div>
      );
    case 'assistant':
      return (
        <div class={`chat-msg assistant${e.streaming ? ' streaming' : ''}`} role="article" aria-label={t('chat.claude')}>
          <Markdown text={e.text} />
        </div>
      );
    case 'tool_use':
      return (
        <details class="chat-tool" role="group" aria-label={t('chat.toolUse', { name: e.name })}>
          <summary>{t('chat.toolUse', { name: e.name })}</summary>
          <pre class="mono">{e.input}</pre>
        </details>
      );
    case 'tool_result':
      return (
        <details class={`chat-tool result${e.isError ? ' error' : ''}`} role="group" aria-label={t('chat.toolResult')}>
          <summary>{e.isError ? t('chat.toolError') : t('chat.toolResult')}</summary>
          <pre class="mono">{e.text}</pre>
        </details>
      );
    case 'notice':
      return <div class="chat-msg notice muted">{e.text}</div>;
    case 'signedOut':
      return <div class="chat-msg notice" role="alert">{t('chat.signedOut')}</div>;
  }
}

function Conversation({ chat }: { chat: ChatTab }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => end.current?.scrollIntoView?.({ block: 'end' }), [chat.entries.length, chat.entries[chat.entries.length - 1]]);
  if (!chat.entries.length) return <Empty>{t('chat.empty')}</Empty>;
  return (
    <div class="chat-log" role="log" aria-label={t('chat.conversation')}>
      {chat.entries.map((e, i) => (
        <Entry key={i} e={e} />
      ))}
      <div ref={end} />
    </div>
  );
}

// The commands that match what follows the `/`; arrows walk them, Enter or Tab takes one.
function CommandList({ list, pick, choose }: { list: SlashCommand[]; pick: number; choose: (c: SlashCommand) => void }) {
  return (
    <ul class="composer-picks" role="listbox" aria-label={t('chat.commands')}>
      {list.map((c, i) => (
        <li key={c.name} role="option" aria-label={`/${c.name}`} aria-selected={i === pick} class={i === pick ? 'selected' : ''}
          onMouseDown={(e) => e.preventDefault()} onClick={() => choose(c)}>
          <span class="mono">/{c.name}</span> {c.argumentHint && <span class="mono muted">{c.argumentHint}</span>} <span class="muted">{c.description}</span>
        </li>
      ))}
    </ul>
  );
}

function McpPanel({ chat }: { chat: ChatTab }) {
  const list = mcpServers.value[chat.key];
  return (
    <Fold title={t('chat.mcp')} load={() => void loadMcp(chat.key)}>
      {list === undefined ? (
        <p class="muted">{t('common.loading')}</p>
      ) : !list.length ? (
        <p class="muted">{t('chat.mcp.none')}</p>
      ) : (
        <ul class="chat-list" role="list" aria-label={t('chat.mcp')}>
          {list.map((s) => (
            <li key={s.name} role="listitem" aria-label={s.name}>
              <span class="mono">{s.name}</span> <span class="muted" role="status" aria-label={t('chat.mcp.state', { name: s.name })}>{s.status}</span>{' '}
              <input type="checkbox" aria-label={t('chat.mcp.enabled', { name: s.name })} checked={s.status !== 'disabled'}
                onChange={(e) => void toggleMcp(chat.key, s.name, e.currentTarget.checked)} />
              <button type="button" class="link" aria-label={t('chat.mcp.reconnect', { name: s.name })} onClick={() => void reconnectMcp(chat.key, s.name)}>
                {t('chat.mcp.reconnectShort')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Fold>
  );
}

// The pictures and files waiting to go with the next message.
function Attached({ list, remove }: { list: Attachment[]; remove: (a: Attachment) => void }) {
  return (
    <ul class="chat-attached" role="list" aria-label={t('chat.attach.pending')}>
      {list.map((a, i) => (
        <li key={i} role="listitem" aria-label={a.name} class="chip">
          {a.name}
          <button type="button" class="link" aria-label={t('chat.attach.remove', { name: a.name })} onClick={() => remove(a)}>×</button>
        </li>
      ))}
    </ul>
  );
}

function Composer({ chat }: { chat: ChatTab }) {
  const [text, setText] = useState('');
  const [pick, setPick] = useState(0);
  const [attached, setAttached] = useState<Attachment[]>([]);
  const picker = useRef<HTMLInputElement>(null);
  // A text the phone asked to type in, not to send.
  const draft = phoneDrafts.value[chat.key];
  useEffect(() => {
    if (draft === undefined) return;
    setText(draft);
    const rest = { ...phoneDrafts.value };
    delete rest[chat.key];
    phoneDrafts.value = rest;
  }, [draft, chat.key]);
  const query = slashQuery(text);
  const offered = query === null ? [] : matching(commands.value[chat.key] ?? [], query);
  const edited = (value: string) => {
    setText(value);
    setPick(0);
    if (slashQuery(value) !== null) void loadCommands(chat.key);
  };
  const choose = (c: SlashCommand) => setText(`/${c.name} `);
  const add = async (files: readonly File[]) => {
    const taken = (await Promise.all(files.map(attachFile))).filter((a): a is Attachment => a !== null);
    if (taken.length) setAttached((list) => [...list, ...taken]);
  };
  const remove = (a: Attachment) => {
    setAttached((list) => list.filter((x) => x !== a));
    void releaseImages([a]);
  };
  const submit = async () => {
    if (!text && !attached.length) return;
    const sent = text;
    const files = attached;
    setText('');
    setAttached([]);
    const ok = files.length ? await sendContent(chat.key, sent, files) : await send(chat.key, sent);
    if (!ok) {
      setText(sent);
      setAttached(files);
    }
  };
  return (
    <div class="composer-stack"
      onDragOver={(e) => e.dataTransfer?.types.includes('Files') && e.preventDefault()}
      onDrop={(e) => {
        if (!e.dataTransfer?.files.length) return;
        e.preventDefault();
        void add([...e.dataTransfer.files]);
      }}>
      {/* Keyed: the lists come and go above the message field, which must stay the same element. */}
      {offered.length > 0 && <CommandList key="commands" list={offered} pick={pick} choose={choose} />}
      {attached.length > 0 && <Attached key="attached" list={attached} remove={remove} />}
      <div key="message" class="chat-composer">
        <textarea
          aria-label={t('chat.message')}
          rows={3}
          value={text}
          placeholder={t('chat.placeholder')}
          onInput={(e) => edited(e.currentTarget.value)}
          // A paste without text may be a picture, which only the core can read from the desktop.
          onPaste={(e) => {
            if (e.clipboardData?.getData('text/plain')) return;
            e.preventDefault();
            void attachPasted().then((a) => a && setAttached((list) => [...list, a]));
          }}
          onKeyDown={(e) => {
            if (offered.length) {
              if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                e.preventDefault();
                setPick((pick + (e.key === 'ArrowDown' ? 1 : offered.length - 1)) % offered.length);
                return;
              }
              if ((e.key === 'Enter' && !e.ctrlKey && !e.metaKey) || e.key === 'Tab') {
                e.preventDefault();
                choose(offered[Math.min(pick, offered.length - 1)]);
                return;
              }
            }
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void submit();
            }
          }}
        />
        <div class="codex-composer-actions">
          <button type="button" disabled={!text && !attached.length} onClick={() => void submit()}>
            {t('chat.send')}
          </button>
          <button type="button" aria-label={t('chat.attach')} title={t('chat.attach.drop')} onClick={() => picker.current?.click()}>📎</button>
          <input ref={picker} type="file" multiple class="sr-only" tabIndex={-1} aria-label={t('chat.attach.files')}
            onChange={(e) => {
              const files = [...(e.currentTarget.files ?? [])];
              e.currentTarget.value = '';
              void add(files);
            }} />
        </div>
      </div>
    </div>
  );
}

// A chat whose last turn found no login is not ready for the next one, whatever the child's phase.
const isSignedOut = (chat: ChatTab) => chat.entries[chat.entries.length - 1]?.kind === 'signedOut';

export function ChatMain() {
  const chat = activeChat();
  if (!chat) return <Empty>{t('chat.none')}</Empty>;
  const s = chat.status;
  const signedOut = isSignedOut(chat);
  const phase = s?.phase ?? 'starting';
  const problem = s?.lastError ?? (s?.lastExit && !s.lastExit.expected ? s.lastExit.stderrTail.slice(-3).join('\n') : null);
  return (
    <div class="chat-main">
      <div class="chat-head">
        <span class={`chat-phase ${signedOut ? 'error' : phase}`} role="status" aria-label={t('chat.phase')}>
          {signedOut && phase === 'ready' ? t('chat.phase.signedOut') : t(`chat.phase.${phase}` as 'chat.phase.ready')}
        </span>
        <span class="muted mono" title={chat.cwd}>{chat.cwd}</span>
        <label class="field inline">
          <span class="label">{t('chat.model')}</span>
          <select aria-label={t('chat.model')} value={s?.model ?? ''} onChange={(e) => void setModel(chat.key, e.currentTarget.value)}>
            {MODELS.map((m) => (
              <option key={m} value={m}>{m || t('chat.modelDefault')}</option>
            ))}
            {s?.model && !MODELS.includes(s.model) && <option value={s.model}>{s.model}</option>}
          </select>
        </label>
        <label class="field inline">
          <span class="label">{t('chat.permissionMode')}</span>
          <select aria-label={t('chat.permissionMode')} value={s?.permissionMode ?? 'bypassPermissions'} onChange={(e) => void setPermissionMode(chat.key, e.currentTarget.value)}>
            {MODES.map((m) => (
              <option key={m} value={m}>{t(`chat.mode.${m}` as 'chat.mode.default')}</option>
            ))}
          </select>
        </label>
        <button type="button" disabled={phase !== 'responding'} onClick={() => void interrupt(chat.key)}>
          {t('chat.interrupt')}
        </button>
        <button type="button" onClick={() => void closeChat(chat.key)}>
          {t('chat.close')}
        </button>
      </div>
      {problem && <div class="chat-problem" role="alert">{problem}</div>}
      <Conversation chat={chat} />
      <McpPanel chat={chat} />
      <Composer chat={chat} />
    </div>
  );
}
