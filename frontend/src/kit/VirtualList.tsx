// Any list that can pass a few hundred rows: only the rows in view (plus a margin) are in the
// page. Rows may have a fixed height (`rowHeight`) or be measured as drawn (`measure`), which
// transcripts need. Arrows, Home/End and PageUp/PageDown move the selection; Enter activates it.
import {
  elementScroll,
  observeElementOffset,
  observeElementRect,
  Virtualizer,
  type VirtualizerOptions,
} from '@tanstack/virtual-core';
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

export interface VirtualListProps<T> {
  items: readonly T[];
  label: string;
  rowHeight: number;       // the height, or the first guess when rows are measured
  measure?: boolean;
  itemKey: (item: T, index: number) => string;
  // The row's accessible name (its text otherwise).
  rowLabel?: (item: T) => string;
  render: (item: T, index: number, selected: boolean) => ComponentChildren;
  selected?: number;
  onSelect?: (index: number) => void;
  onActivate?: (index: number) => void;
  // Asks the list to show a row (e.g. a search hit); changes of the value scroll once.
  scrollTo?: { index: number; seq: number } | null;
  class?: string;
}

let lists = 0;

export function VirtualList<T>(p: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const [, redraw] = useState(0);
  const options = (): VirtualizerOptions<HTMLDivElement, HTMLDivElement> => ({
    count: p.items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => p.rowHeight,
    getItemKey: (i) => p.itemKey(p.items[i], i),
    scrollToFn: elementScroll,
    observeElementRect,
    observeElementOffset,
    overscan: 8,
    onChange: () => redraw((n) => n + 1),
  });
  const v = useMemo(() => new Virtualizer<HTMLDivElement, HTMLDivElement>(options()), []);
  v.setOptions({ ...v.options, ...options() });
  useLayoutEffect(() => v._didMount(), []);
  useLayoutEffect(() => v._willUpdate());
  useLayoutEffect(() => {
    if (p.scrollTo && p.scrollTo.index >= 0 && p.scrollTo.index < p.items.length) v.scrollToIndex(p.scrollTo.index, { align: 'start' });
  }, [p.scrollTo?.seq]);

  const rows = v.getVirtualItems();
  const idBase = useMemo(() => `vlist${++lists}`, []);
  const sel = p.selected ?? -1;

  const move = (to: number) => {
    if (!p.items.length) return;
    const i = Math.max(0, Math.min(p.items.length - 1, to));
    p.onSelect?.(i);
    v.scrollToIndex(i, { align: 'auto' });
  };
  const onKey = (e: KeyboardEvent) => {
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? 0) / p.rowHeight) - 1);
    const keys: Record<string, () => void> = {
      ArrowDown: () => move(sel + 1),
      ArrowUp: () => move(sel - 1),
      PageDown: () => move(sel + page),
      PageUp: () => move(sel - page),
      Home: () => move(0),
      End: () => move(p.items.length - 1),
      Enter: () => sel >= 0 && p.onActivate?.(sel),
    };
    const fn = keys[e.key];
    if (!fn || e.target !== scroller.current) return;
    e.preventDefault();
    fn();
  };

  return (
    <div
      ref={scroller}
      class={`vlist ${p.class ?? ''}`}
      role="listbox"
      aria-label={p.label}
      aria-activedescendant={sel >= 0 ? `${idBase}-${sel}` : undefined}
      tabIndex={0}
      onKeyDown={onKey}
    >
      <div class="vlist-inner" style={{ height: `${v.getTotalSize()}px` }}>
        {rows.map((r) => (
          <div
            key={r.key as string}
            id={`${idBase}-${r.index}`}
            data-index={r.index}
            ref={p.measure ? (el) => { if (el) v.measureElement(el); } : undefined}
            class={`vrow${r.index === sel ? ' selected' : ''}`}
            role="option"
            aria-selected={r.index === sel}
            aria-label={p.rowLabel?.(p.items[r.index])}
            style={{ transform: `translateY(${r.start}px)`, ...(p.measure ? {} : { height: `${r.size}px` }) }}
            onClick={() => p.onSelect?.(r.index)}
            onDblClick={() => p.onActivate?.(r.index)}
          >
            {p.render(p.items[r.index], r.index, r.index === sel)}
          </div>
        ))}
      </div>
    </div>
  );
}
