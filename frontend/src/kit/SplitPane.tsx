// Two panes side by side (or one over the other) with a draggable divider; the first pane's
// size is kept per `id` across reloads.
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';

import { loadJson, saveJson } from './persisted';

export function SplitPane(p: { id: string; first: ComponentChildren; second: ComponentChildren; initial: number; min?: number; vertical?: boolean; label?: string }) {
  const key = `tarnlex.split.${p.id}`;
  const [size, setSize] = useState(() => loadJson(key, (n): n is number => typeof n === 'number' && n > 0) ?? p.initial);
  const root = useRef<HTMLDivElement>(null);
  const min = p.min ?? 160;
  const drag = (e: PointerEvent) => {
    const el = root.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    const bar = e.currentTarget as HTMLElement;
    bar.setPointerCapture(e.pointerId);
    const moveTo = (ev: PointerEvent) => {
      const total = p.vertical ? box.height : box.width;
      const at = p.vertical ? ev.clientY - box.top : ev.clientX - box.left;
      const next = Math.max(min, Math.min(total - min, at));
      setSize(next);
      saveJson(key, Math.round(next));
    };
    const up = () => {
      bar.removeEventListener('pointermove', moveTo);
      bar.removeEventListener('pointerup', up);
    };
    bar.addEventListener('pointermove', moveTo);
    bar.addEventListener('pointerup', up);
  };
  return (
    <div ref={root} class={`split ${p.vertical ? 'vertical' : 'horizontal'}`}>
      <div class="split-first" style={p.vertical ? { height: `${size}px` } : { width: `${size}px` }}>
        {p.first}
      </div>
      <div class="split-bar" role="separator" aria-orientation={p.vertical ? 'horizontal' : 'vertical'} aria-label={p.label} onPointerDown={drag} />
      <div class="split-second">{p.second}</div>
    </div>
  );
}
