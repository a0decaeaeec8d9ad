// The files area's side panel: the project folder, the actions on the tree, the name search and
// the tree itself (folders listed as they are expanded).
import { useEffect, useRef } from 'preact/hooks';

import { openPath } from '../../app/opener';
import { t } from '../../i18n';
import { Empty, ErrorState, Loading } from '../../kit/States';
import { VirtualList } from '../../kit/VirtualList';
import { ProjectField } from '../terminals/ProjectField';
import type { SearchMode } from './search';
import {
  create, expanded, ideIcon, isPicture, listings, loadDir, open, openInIdea, rename, root, rows, search, searchHits, searchMode, searchQuery,
  selectedPath, showRoot, thumbs, toggle, trash, wantThumbnail, type FileEntry, type TreeRow,
} from './store';

const SEARCH_DELAY_MS = 150;

function activate(row: TreeRow): void {
  if (row.entry.is_dir) toggle(row.entry);
  else void open(row.entry.path);
}

// A picture file's thumbnail, asked for when its row is drawn.
function Thumb({ entry }: { entry: FileEntry }) {
  const url = thumbs.value.get(entry.path);
  useEffect(() => wantThumbnail(entry.path), [entry.path]);
  return url ? <img class="thumb" src={url} alt="" aria-hidden="true" /> : null;
}

function Tree() {
  const dir = root.value;
  const listing = listings.value.get(dir);
  if (!listing || listing.state === 'loading' || listing.state === 'idle') return <Loading />;
  if (listing.state === 'error') return <ErrorState text={listing.text} retry={() => void loadDir(dir)} />;
  const list = rows.value;
  if (!list.length) return <Empty>{t('files.empty')}</Empty>;
  const sel = list.findIndex((r) => r.entry.path === selectedPath.value);
  return (
    <VirtualList
      items={list}
      label={t('files.tree')}
      rowHeight={24}
      class="file-tree"
      itemKey={(r) => r.entry.path}
      rowLabel={(r) => r.entry.name}
      selected={sel}
      onSelect={(i) => (selectedPath.value = list[i].entry.path)}
      onActivate={(i) => activate(list[i])}
      render={(r) => (
        <div class={`file-row${r.entry.is_dir ? ' dir' : ''}`} style={{ paddingLeft: `${6 + r.depth * 14}px` }} title={r.entry.path} onClick={() => activate(r)}>
          <span class="twisty" aria-hidden="true">
            {r.entry.is_dir ? (expanded.value.has(r.entry.path) ? '▾' : '▸') : ''}
          </span>
          {!r.entry.is_dir && isPicture(r.entry.name) && <Thumb entry={r.entry} />}
          <span class="name">{r.entry.name}</span>
        </div>
      )}
    />
  );
}

function Hits() {
  const hits = searchHits.value;
  if (hits.state === 'loading') return <Loading />;
  if (hits.state === 'error') return <ErrorState text={hits.text} />;
  if (hits.state !== 'ready') return null;
  if (!hits.value.length) return <Empty>{t(searchMode.value === 'files' ? 'files.noHits' : 'files.noSymbols')}</Empty>;
  return (
    <VirtualList
      items={hits.value}
      label={t('files.found')}
      rowHeight={38}
      class="file-hits"
      itemKey={(h) => h.key}
      rowLabel={(h) => h.title}
      onSelect={(i) => void open(hits.value[i].path, hits.value[i].line)}
      onActivate={(i) => void open(hits.value[i].path, hits.value[i].line)}
      render={(h) => (
        <div class="file-hit">
          <span class="name mono">{h.title}</span>
          <span class="muted mono">{h.detail}</span>
        </div>
      )}
    />
  );
}

export function FilesSide() {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const sel = selectedPath.value;
  const searching = searchQuery.value.trim() !== '';
  const onQuery = (q: string) => {
    searchQuery.value = q;
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => void search(q), SEARCH_DELAY_MS);
  };
  const placeholder = { files: t('files.search'), definitions: t('files.searchDefinitions'), references: t('files.searchReferences') }[searchMode.value];
  return (
    <div class="side-sections files-side">
      <section>
        <ProjectField onChange={showRoot} />
      </section>
      <section class="grow files-tree-section">
        <header>
          <h2>{t('view.files')}</h2>
          <div class="actions">
            <button aria-label={t('files.newFile')} title={t('files.newFile')} disabled={!root.value} onClick={() => void create('file')}>
              ＋
            </button>
            <button aria-label={t('files.newFolder')} title={t('files.newFolder')} disabled={!root.value} onClick={() => void create('folder')}>
              ⊞
            </button>
            <button aria-label={t('files.rename')} title={t('files.rename')} disabled={!sel} onClick={() => sel && void rename(sel)}>
              ✎
            </button>
            <button aria-label={t('files.trash')} title={t('files.trash')} disabled={!sel} onClick={() => sel && void trash(sel)}>
              ✕
            </button>
            <button aria-label={t('files.openSelection')} title={t('files.openSelection')} disabled={!root.value} onClick={() => void openPath(sel ?? root.value)}>
              ↗
            </button>
            <button aria-label={t('files.refresh')} title={t('files.refresh')} disabled={!root.value} onClick={() => void loadDir(root.value)}>
              ↻
            </button>
            <button class="ide" aria-label={t('files.openInIdea')} title={t('files.openInIdea')} disabled={!root.value} onClick={() => void openInIdea(root.value)}>
              {ideIcon.value ? <img src={ideIcon.value} alt="" aria-hidden="true" /> : <span aria-hidden="true">{'{}'}</span>}
            </button>
          </div>
        </header>
        <div class="file-search-row">
          <select
            aria-label={t('files.searchFor')}
            value={searchMode.value}
            disabled={!root.value}
            onChange={(e) => void search(searchQuery.value, e.currentTarget.value as SearchMode)}
          >
            <option value="files">{t('files.modeFiles')}</option>
            <option value="definitions">{t('files.modeDefinitions')}</option>
            <option value="references">{t('files.modeReferences')}</option>
          </select>
          <input
            type="search"
            class="file-search"
            aria-label={placeholder}
            placeholder={placeholder}
            spellcheck={false}
            disabled={!root.value}
            value={searchQuery.value}
            onInput={(e) => onQuery(e.currentTarget.value)}
          />
        </div>
        {!root.value ? <Empty>{t('files.pickRoot')}</Empty> : searching ? <Hits /> : <Tree />}
      </section>
    </div>
  );
}
