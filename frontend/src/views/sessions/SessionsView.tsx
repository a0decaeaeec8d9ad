// The sessions area: filters in the side panel; in the main area the list of every tool's
// sessions and the application's own records (virtual, so 10,000 rows scroll smoothly), the
// selected session's actions, and its transcript beside the list.
import { useState } from 'preact/hooks';

import { report, toast } from '../../app/toasts';
import { isRemote } from '../../app/workspace';
import { t } from '../../i18n';
import { SelectField, CheckField } from '../../kit/fields';
import { SplitPane } from '../../kit/SplitPane';
import { Empty, Loading } from '../../kit/States';
import { VirtualList } from '../../kit/VirtualList';
import { toolName, toolRows } from '../tools/store';
import { TranscriptView } from '../transcript/TranscriptView';
import { openRow, openTranscript } from '../transcript/store';
import { askExportFolder, askImport, askTrashFolder, confirmDeleteForever, copySessionRef, exportSession, removeThinking, resume, type ExportKind } from './actions';
import { projectsOf, readableExcerpt, type DateRange, type SessionRow } from './model';
import { ModelChoice } from './ModelChoice';
import { SessionExtras } from './SessionExtras';
import {
  clearSearch,
  cloneSession,
  emptyTrash,
  filters,
  loaded,
  restore,
  rowOfHit,
  rows,
  scanErrors,
  scanning,
  moreAfter,
  searchContent,
  searchHits,
  searching,
  searchMore,
  searchQuery,
  selectedKey,
  setColor,
  setFilter,
  shown,
  syncHost,
  syncing,
  toggleFavorite,
  toggleLock,
  trash,
} from './store';
import { confirm } from '../../app/dialogs';

// The marks a session can take, by the colour's name a person reads.
const COLORS = [
  ['#22c55e', 'sessions.colorName.green'],
  ['#3b82f6', 'sessions.colorName.blue'],
  ['#eab308', 'sessions.colorName.yellow'],
  ['#ef4444', 'sessions.colorName.red'],
  ['#a855f7', 'sessions.colorName.purple'],
  ['#64748b', 'sessions.colorName.grey'],
] as const;

function run(p: Promise<unknown>): void {
  p.catch((e) => report(e));
}

export function SessionsSide() {
  const f = filters.value;
  const projects = projectsOf(rows.value);
  return (
    <div class="side-sections filters" role="group" aria-label={t('sessions.filters')}>
      <section>
        <SelectField
          label={t('sessions.filter.tool')}
          value={f.tool}
          options={[{ value: '', label: t('sessions.filter.allTools') }, ...toolRows.value.map((x) => ({ value: x.id, label: x.name }))]}
          onChange={(v) => setFilter('tool', v)}
        />
        <SelectField
          label={t('sessions.filter.project')}
          value={f.project}
          options={[{ value: '', label: t('sessions.filter.allProjects') }, ...projects.map((p) => ({ value: p, label: p }))]}
          onChange={(v) => setFilter('project', v)}
        />
        <SelectField<DateRange>
          label={t('sessions.filter.date')}
          value={f.range}
          options={[
            { value: 'any', label: t('sessions.filter.anyTime') },
            { value: 'today', label: t('sessions.filter.today') },
            { value: 'week', label: t('sessions.filter.week') },
            { value: 'month', label: t('sessions.filter.month') },
          ]}
          onChange={(v) => setFilter('range', v)}
        />
        <CheckField label={t('sessions.filter.favorites')} checked={f.favorites} onChange={(v) => setFilter('favorites', v)} />
        <CheckField label={t('sessions.filter.trash')} checked={f.trash} onChange={(v) => setFilter('trash', v)} />
        <p class="muted" role="status">
          {t('sessions.trashCount', { n: rows.value.filter((r) => r.trashed).length })}
        </p>
      </section>
      {!isRemote() && <FolderActions project={f.project} />}
      {isRemote() && (
        <section>
          <button disabled={syncing.value} onClick={() => run(syncHost().then((n) => toast(t('sessions.synced', { n }))))}>
            {t('sessions.syncHost')}
          </button>
          {syncing.value && <progress class="sessions-sync" aria-label={t('sessions.syncing')} />}
        </section>
      )}
      <section class="grow">
        {[...scanning.value].map((id) => (
          // Busy while a tool's store is still read: its sessions are yet to join the list.
          <p key={id} class="muted" role="status" aria-busy="true">
            {t('sessions.scanning', { name: toolName(id) })}
          </p>
        ))}
        {Object.entries(scanErrors.value).map(([id, text]) => (
          <p key={id} class="field-error" role="alert">
            {toolName(id)}: {text}
          </p>
        ))}
      </section>
    </div>
  );
}

// Exports and imports read and write this machine's Claude Code transcripts, so they are offered
// on the local workspace only.
function FolderActions({ project }: { project: string }) {
  const locked = project !== '' && rows.value.some((r) => r.projectPath === project && r.locked && !r.trashed);
  return (
    <section role="group" aria-label={t('sessions.folder')}>
      {project && (
        <>
          <button onClick={() => run(askExportFolder(project))}>{t('sessions.folder.export')}</button>
          <button class="danger" disabled={locked} title={locked ? t('sessions.folder.lockedHint') : undefined} onClick={() => run(askTrashFolder(project))}>
            {t('sessions.folder.trash')}
          </button>
        </>
      )}
      <button onClick={() => run(askImport(project || null))}>{t('sessions.import')}</button>
    </section>
  );
}

function Row({ r }: { r: SessionRow }) {
  return (
    <div class="session-row">
      <span class="dot" style={{ background: r.color ?? 'transparent' }} />
      <span class="title">{r.title}</span>
      {r.favorite && <span aria-label={t('sessions.favorite')}>★</span>}
      {r.locked && <span aria-label={t('sessions.locked')}>🔒</span>}
      <span class="tool-badge">{toolName(r.providerId)}</span>
      <span class="project mono" title={r.projectPath}>
        {r.projectPath.split('/').filter(Boolean).pop() ?? ''}
      </span>
      <time class="muted">{r.updatedAt.slice(0, 16).replace('T', ' ')}</time>
    </div>
  );
}

function Actions({ r }: { r: SessionRow }) {
  const [exportKind, setExportKind] = useState<ExportKind | ''>('');
  if (r.trashed)
    return (
      <div class="session-actions" role="toolbar" aria-label={t('sessions.actions')}>
        <button onClick={() => run(restore(r))}>{t('sessions.restore')}</button>
        <button class="danger" onClick={() => run(confirmDeleteForever(r))}>
          {t('sessions.deleteForever')}
        </button>
      </div>
    );
  return (
    <div class="session-actions" role="toolbar" aria-label={t('sessions.actions')}>
      <button class="primary" disabled={!r.cliId} onClick={() => run(resume(r))}>
        {t('sessions.resume')}
      </button>
      <button aria-pressed={r.favorite} onClick={() => run(toggleFavorite(r))}>
        {r.favorite ? t('sessions.unfavorite') : t('sessions.favoriteAction')}
      </button>
      <button aria-pressed={r.locked} onClick={() => run(toggleLock(r))}>
        {r.locked ? t('sessions.unlock') : t('sessions.lock')}
      </button>
      <span class="colors" role="group" aria-label={t('sessions.color')}>
        {COLORS.map(([c, name]) => (
          <button key={c} class="swatch" style={{ background: c }} aria-label={t('sessions.colorAs', { color: t(name) })} title={t(name)} aria-pressed={r.color === c} onClick={() => run(setColor(r, c))} />
        ))}
      </span>
      <button onClick={() => run(copySessionRef(r))}>{t('sessions.copyRef')}</button>
      {r.providerId === 'claude-code' && r.cliId && !isRemote() && <button onClick={() => run(removeThinking(r))}>{t('sessions.removeThinking')}</button>}
      <button disabled={!r.cliId} onClick={() => run(cloneSession(r))}>
        {t('sessions.clone')}
      </button>
      <select
        aria-label={t('sessions.export')}
        value={exportKind}
        onChange={(e) => {
          const kind = e.currentTarget.value as ExportKind;
          setExportKind('');
          if (kind) run(exportSession(r, kind));
        }}
      >
        <option value="">{t('sessions.export')}</option>
        <option value="markdown">{t('sessions.export.markdown')}</option>
        {r.providerId === 'claude-code' && r.cliId && <option value="conversation">{t('sessions.export.conversation')}</option>}
        <option value="html">{t('sessions.export.html')}</option>
        <option value="session" disabled={!r.appId}>
          {t('sessions.export.session')}
        </option>
      </select>
      <button class="danger" disabled={r.locked} title={r.locked ? t('sessions.lockedHint') : undefined} onClick={() => run(trash(r))}>
        {t('sessions.trash')}
      </button>
    </div>
  );
}

function SearchResults() {
  const hits = searchHits.value;
  const busy = searching.value.size > 0;
  return (
    <div class="search-results">
      <p class="muted" role="status">
        {busy ? t('sessions.searchingIn', { n: searching.value.size }) : t(moreAfter.value ? 'sessions.hitsSoFar' : 'sessions.hits', { n: hits.length })}
        {moreAfter.value && !busy && <button onClick={() => run(searchMore())}>{t('sessions.moreHits')}</button>}
        <button onClick={clearSearch}>{t('sessions.backToList')}</button>
      </p>
      <VirtualList
        items={hits}
        label={t('sessions.searchResults')}
        rowHeight={54}
        itemKey={(h, i) => `${h.providerId}:${h.cliId}:${i}`}
        rowLabel={(h) => rowOfHit(h)?.title ?? h.title ?? h.cliId}
        onActivate={(i) => openHit(i)}
        onSelect={(i) => openHit(i)}
        render={(h) => {
          const row = rowOfHit(h);
          return (
            <div class="hit">
              <div>
                <strong>{row?.title ?? h.title ?? h.cliId}</strong> <span class="tool-badge">{toolName(h.providerId)}</span>
              </div>
              <div class="excerpt">{readableExcerpt(h.excerpt, (name) => t('transcript.toolCall', { name }), t('transcript.toolResult'))}</div>
            </div>
          );
        }}
      />
    </div>
  );
}

function openHit(i: number): void {
  const hit = searchHits.value[i];
  const row = hit && rowOfHit(hit);
  if (!row) return report(t('sessions.hitNotListed'));
  selectedKey.value = row.key;
  void openTranscript(row, searchQuery.value);
}

// The query typed lives here, so that a key re-renders the field and its button, not the list.
function ContentSearch() {
  const [query, setQuery] = useState('');
  return (
    <>
      <input
        type="search"
        aria-label={t('sessions.contentSearch')}
        placeholder={t('sessions.contentSearch')}
        value={query}
        onInput={(e) => setQuery(e.currentTarget.value)}
        onKeyDown={(e) => e.key === 'Enter' && run(searchContent(query))}
      />
      <button onClick={() => run(searchContent(query))}>{t('sessions.search')}</button>
    </>
  );
}

function ListPane() {
  const list = shown.value;
  const sel = list.findIndex((r) => r.key === selectedKey.value);
  const selected = sel >= 0 ? list[sel] : null;
  return (
    <div class="sessions-list">
      <div class="sessions-search" role="search">
        <input
          type="search"
          aria-label={t('sessions.titleSearch')}
          placeholder={t('sessions.titleSearch')}
          value={filters.value.title}
          onInput={(e) => setFilter('title', e.currentTarget.value)}
        />
        <ContentSearch />
      </div>
      {searchQuery.value ? (
        <SearchResults />
      ) : (
        <>
          <p class="muted list-count" role="status">
            {t('sessions.count', { n: list.length })}
            {filters.value.trash && list.length > 0 && (
              <button
                class="danger"
                onClick={() =>
                  run(
                    confirm(t('sessions.emptyTrashQuestion'), undefined, { danger: true, okLabel: t('sessions.emptyTrash') }).then((ok) => (ok ? emptyTrash() : undefined)),
                  )
                }
              >
                {t('sessions.emptyTrash')}
              </button>
            )}
          </p>
          {!loaded.value ? (
            <Loading />
          ) : list.length === 0 ? (
            <Empty>{filters.value.trash ? t('sessions.trashEmpty') : t('sessions.none')}</Empty>
          ) : (
            <VirtualList
              items={list}
              label={t('sessions.list')}
              rowHeight={30}
              itemKey={(r) => r.key}
              rowLabel={(r) => r.title}
              selected={sel}
              onSelect={(i) => {
                selectedKey.value = list[i].key;
                if (openRow.value?.key !== list[i].key) void openTranscript(list[i]);
              }}
              onActivate={(i) => run(resume(list[i]))}
              render={(r) => <Row r={r} />}
            />
          )}
          {selected && <Actions r={selected} />}
          {selected && !selected.trashed && <ModelChoice r={selected} />}
          {selected && <SessionExtras r={selected} />}
        </>
      )}
    </div>
  );
}

export function SessionsMain() {
  return <SplitPane id="sessions" initial={520} first={<ListPane />} second={<TranscriptView />} label={t('sessions.divider')} />;
}
