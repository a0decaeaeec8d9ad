// The Codex composer: a message for a new turn, or, while a turn runs, words that steer it or a
// message queued for after it, with Stop beside them. `@` searches the thread's folder for a file
// to name; skills attached from the skills list go with the message.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../../i18n';
import { attached, clearAttached, detachSkill } from './catalogues';
import { insertPath, mentionAt, type Mention } from './mention';
import { textInput, type UserInput } from './model';
import { enqueue } from './queue';
import { fileSearch, matches, type FileSearch } from './search';
import { folderOf, sendTurn, type CodexThread } from './store';
import { interrupt, steer } from './turns';

function FileMatches({ paths, pick, choose }: { paths: string[]; pick: number; choose: (p: string) => void }) {
  return (
    <ul class="composer-picks" role="listbox" aria-label={t('codex.files')}>
      {paths.map((p, i) => (
        <li key={p} role="option" aria-label={p} aria-selected={i === pick} class={`mono${i === pick ? ' selected' : ''}`}
          // The caret stays in the message.
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => choose(p)}>
          {p}
        </li>
      ))}
    </ul>
  );
}

export function Composer({ thread }: { thread: CodexThread }) {
  const [text, setText] = useState('');
  const [mention, setMention] = useState<Mention | null>(null);
  const [pick, setPick] = useState(0);
  const area = useRef<HTMLTextAreaElement>(null);
  const search = useRef<FileSearch | null>(null);
  const caretAfter = useRef<number | null>(null);
  const skills = attached.value[thread.id] ?? [];
  const running = thread.turnId;

  const endSearch = () => {
    void search.current?.stop();
    search.current = null;
    setMention(null);
  };
  useEffect(() => endSearch, [thread.id]);
  useEffect(() => {
    if (caretAfter.current === null || !area.current) return;
    area.current.setSelectionRange(caretAfter.current, caretAfter.current);
    caretAfter.current = null;
  }, [text]);

  const found = matches.value;
  const paths = mention && search.current && found?.sessionId === search.current.id && found.query === mention.query ? found.paths : null;

  const edited = (value: string, caret: number) => {
    setText(value);
    const m = mentionAt(value, caret);
    if (!m) {
      if (search.current) endSearch();
      return;
    }
    setMention(m);
    setPick(0);
    search.current ??= fileSearch([folderOf(thread)]);
    void search.current.query(m.query);
  };

  const choose = (path: string) => {
    if (!mention) return;
    const r = insertPath(text, area.current?.selectionStart ?? text.length, mention, path);
    caretAfter.current = r.caret;
    setText(r.text);
    endSearch();
  };

  const input = (): UserInput[] => [...textInput(text), ...skills.map((s) => ({ type: 'skill' as const, name: s.name, path: s.path }))];
  const done = () => {
    setText('');
    clearAttached(thread.id);
  };
  const send = async () => {
    if (!text.trim()) return;
    const sent = text;
    const parts = input();
    done();
    const ok = running ? await steer(thread.id, running, sent, parts) : await sendTurn(thread.id, sent, parts);
    if (!ok) setText(sent);
  };
  const queue = async () => {
    if (!text.trim()) return;
    if (await enqueue(thread.id, input())) done();
  };

  return (
    <div class="composer-stack">
      {/* Keyed: the lines above the message come and go, the message field must stay the same
          element (a new one would lose the caret and the focus). */}
      {mention && (paths?.length ? <FileMatches key="files" paths={paths} pick={pick} choose={choose} /> : (
        <div key="note" class="muted codex-files-note" role="status">{paths ? t('codex.files.none') : t('codex.files.searching')}</div>
      ))}
      {skills.length > 0 && (
        <ul key="skills" class="codex-attached" role="list" aria-label={t('codex.skills.attached')}>
          {skills.map((s) => (
            <li key={s.name} role="listitem" aria-label={s.name} class="chip">
              ${s.name}
              <button type="button" class="link" aria-label={t('codex.skills.detach', { name: s.name })} onClick={() => detachSkill(thread.id, s.name)}>×</button>
            </li>
          ))}
        </ul>
      )}
      <div key="message" class="chat-composer">
        <textarea ref={area} aria-label={t('chat.message')} rows={3} value={text}
          placeholder={running ? t('codex.placeholder.running') : t('codex.placeholder')}
          onInput={(e) => edited(e.currentTarget.value, e.currentTarget.selectionStart)}
          onBlur={() => mention && endSearch()}
          onKeyDown={(e) => {
            if (paths?.length) {
              if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                e.preventDefault();
                setPick((pick + (e.key === 'ArrowDown' ? 1 : paths.length - 1)) % paths.length);
                return;
              }
              if ((e.key === 'Enter' && !e.ctrlKey && !e.metaKey) || e.key === 'Tab') {
                e.preventDefault();
                choose(paths[Math.min(pick, paths.length - 1)]);
                return;
              }
            }
            if (e.key === 'Escape' && mention) {
              e.preventDefault();
              endSearch();
              return;
            }
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void send();
            }
          }} />
        <div class="codex-composer-actions">
          <button type="button" disabled={!text.trim()} onClick={() => void send()}>{running ? t('codex.steer') : t('chat.send')}</button>
          {running && <button type="button" disabled={!text.trim()} onClick={() => void queue()}>{t('codex.queue.add')}</button>}
          {running && <button type="button" class="danger" onClick={() => void interrupt(thread.id, running)}>{t('codex.stop')}</button>}
        </div>
      </div>
    </div>
  );
}
