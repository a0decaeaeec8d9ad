// One session's transcript: messages on its active branch in a virtual list (so a 20 MB
// transcript shows its first screen at once), Markdown through the sanitizer, tool calls,
// results and thinking folded, inline images, the /clear boundaries and the prompts as jump
// lists, find-in-transcript, and the files the session changed.
import { useMemo, useState } from 'preact/hooks';

import { t } from '../../i18n';
import { Markdown } from '../../kit/Markdown';
import { Empty, ErrorState, Loading } from '../../kit/States';
import { VirtualList } from '../../kit/VirtualList';
import { clearBoundaries, promptIndex, type Block, type ViewMessage } from './model';
import { fileChanges, findAt, findHits, findQuery, messages, openRow, prompts, runFind, scrollTarget, scrollToMessage, stepFind } from './store';

const ROLE_KEYS = { human: 'transcript.role.user', user: 'transcript.role.user', assistant: 'transcript.role.assistant', system: 'transcript.role.system' } as const;

function BlockView({ block }: { block: Block }) {
  switch (block.kind) {
    case 'text':
      return <Markdown text={block.text} />;
    case 'thinking':
      return (
        <details class="thinking">
          <summary>{t('transcript.thinking')}</summary>
          <Markdown text={block.text} />
        </details>
      );
    case 'toolUse':
      return (
        <details class="tool-use">
          <summary>{t('transcript.toolCall', { name: block.name })}</summary>
          <pre>{JSON.stringify(block.input, null, 2)}</pre>
        </details>
      );
    case 'toolResult':
      return (
        <details class={`tool-result${block.isError ? ' failed' : ''}`}>
          <summary>{block.isError ? t('transcript.toolFailed') : t('transcript.toolResult')}</summary>
          <pre>{block.text}</pre>
        </details>
      );
    case 'image':
      return <img class="inline-image" alt={t('transcript.image')} src={`asset://localhost/${encodeURIComponent(block.path)}`} />;
  }
}

function roleName(role: string): string {
  const key = ROLE_KEYS[role as keyof typeof ROLE_KEYS];
  return key ? t(key) : role;
}

function MessageView({ m, index, hit }: { m: ViewMessage; index: number; hit: boolean }) {
  const role = ROLE_KEYS[m.role as keyof typeof ROLE_KEYS];
  return (
    <article class={`message role-${m.role}${hit ? ' hit' : ''}`} aria-label={t('transcript.messageLabel', { n: index + 1, role: role ? t(role) : m.role })}>
      <header>
        <strong>{role ? t(role) : m.role}</strong>
        {m.timestamp && <time>{new Date(m.timestamp).toLocaleString()}</time>}
      </header>
      {m.blocks.map((b, i) => (
        <BlockView key={i} block={b} />
      ))}
    </article>
  );
}

function FindBar() {
  const [text, setText] = useState(findQuery.value);
  const hits = findHits.value;
  return (
    <div class="find-bar" role="search">
      <input
        type="search"
        aria-label={t('transcript.find')}
        placeholder={t('transcript.find')}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key !== 'Enter') return;
          if (text === findQuery.value) stepFind(e.shiftKey ? -1 : 1);
          else runFind(text);
        }}
      />
      <span class="muted" role="status">
        {findQuery.value ? (hits.length ? t('transcript.findCount', { at: findAt.value + 1, n: hits.length }) : t('transcript.findNone')) : ''}
      </span>
      <button aria-label={t('transcript.findPrev')} disabled={!hits.length} onClick={() => stepFind(-1)}>
        ↑
      </button>
      <button aria-label={t('transcript.findNext')} disabled={!hits.length} onClick={() => stepFind(1)}>
        ↓
      </button>
    </div>
  );
}

function JumpLists({ list }: { list: ViewMessage[] }) {
  const clears = useMemo(() => clearBoundaries(list), [list]);
  const changes = fileChanges.value;
  return (
    <aside class="jump-lists">
      {clears.length > 0 && (
        <section aria-label={t('transcript.clears')}>
          <h4>{t('transcript.clears')}</h4>
          {clears.map((i, n) => (
            <button key={i} onClick={() => scrollToMessage(i)}>
              {t('transcript.clearAt', { n: n + 1 })}
            </button>
          ))}
        </section>
      )}
      {prompts.value.length > 0 && (
        <section aria-label={t('transcript.prompts')}>
          <h4>{t('transcript.prompts')}</h4>
          <ul class="list">
            {prompts.value.map((p, n) => (
              <li key={n}>
                <button class="prompt" title={p.content} onClick={() => scrollToMessage(Math.max(0, promptIndex(list, p.content)))}>
                  {p.content.slice(0, 80)}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {changes && changes.files.length > 0 && (
        <section aria-label={t('transcript.files')}>
          <h4>{t('transcript.files')}</h4>
          <ul class="list">
            {changes.files.map((f) => (
              <li key={f.file_path} class="mono" title={f.file_path}>
                {f.file_path.split('/').pop()} <span class="muted">{t('transcript.fileCounts', { edits: f.edits.length, writes: f.writes.length })}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </aside>
  );
}

export function TranscriptView() {
  const row = openRow.value;
  const m = messages.value;
  if (!row) return <Empty>{t('transcript.nothingOpen')}</Empty>;
  const hitSet = new Set(findHits.value);
  return (
    <div class="transcript" aria-label={t('transcript.label', { title: row.title })}>
      <FindBar />
      {m.state === 'loading' && <Loading />}
      {m.state === 'error' && <ErrorState text={m.text} />}
      {m.state === 'ready' && m.value.length === 0 && <Empty>{t('transcript.empty')}</Empty>}
      {m.state === 'ready' && m.value.length > 0 && (
        <div class="transcript-body">
          <VirtualList
            items={m.value}
            label={t('transcript.messages')}
            rowHeight={120}
            measure
            itemKey={(_, i) => String(i)}
            rowLabel={(msg) => roleName(msg.role)}
            scrollTo={scrollTarget.value}
            render={(msg, i) => <MessageView m={msg} index={i} hit={hitSet.has(i)} />}
          />
          <JumpLists list={m.value} />
        </div>
      )}
    </div>
  );
}
