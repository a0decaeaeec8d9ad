// Ctrl+Shift+P: every view and action, fuzzy-matched as the user types; arrows and Enter pick.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../i18n';
import { fuzzyFilter } from './fuzzy';
import { actions, showView, views } from './registry';
import { report } from './toasts';

export const paletteOpen = signal(false);

interface Entry {
  id: string;
  label: string;
  keys?: string;
  run: () => void | Promise<void>;
}

function entries(): Entry[] {
  return [
    ...views.value.map((v) => ({ id: `view:${v.id}`, label: `${t('palette.open')}: ${t(v.title)}`, run: () => showView(v.id) })),
    ...actions.value.map((a) => ({ id: a.id, label: t(a.title), keys: a.keys, run: a.run })),
  ];
}

export function Palette() {
  const [query, setQuery] = useState('');
  const [sel, setSel] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (paletteOpen.value) {
      setQuery('');
      setSel(0);
      requestAnimationFrame(() => input.current?.focus());
    }
  }, [paletteOpen.value]);
  if (!paletteOpen.value) return null;
  const list = fuzzyFilter(entries(), query, (e) => e.label);
  const close = () => (paletteOpen.value = false);
  const pick = (e: Entry | undefined) => {
    if (!e) return;
    close();
    Promise.resolve()
      .then(e.run)
      .catch((err) => report(err));
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown') setSel((s) => Math.min(list.length - 1, s + 1));
    else if (e.key === 'ArrowUp') setSel((s) => Math.max(0, s - 1));
    else if (e.key === 'Enter') pick(list[sel]);
    else if (e.key === 'Escape') close();
    else return;
    e.preventDefault();
  };
  return (
    <div class="palette-backdrop" onClick={close}>
      <div class="palette" role="dialog" aria-label={t('palette.title')} onClick={(e) => e.stopPropagation()}>
        <input
          ref={input}
          type="text"
          role="combobox"
          aria-label={t('palette.title')}
          aria-expanded="true"
          placeholder={t('palette.placeholder')}
          value={query}
          onInput={(e) => {
            setQuery(e.currentTarget.value);
            setSel(0);
          }}
          onKeyDown={onKey}
        />
        <ul role="listbox" aria-label={t('palette.results')}>
          {list.slice(0, 50).map((e, i) => (
            <li key={e.id} role="option" aria-selected={i === sel} aria-label={e.label} class={i === sel ? 'selected' : ''} onClick={() => pick(e)}>
              <span>{e.label}</span>
              {e.keys && <kbd>{e.keys}</kbd>}
            </li>
          ))}
          {list.length === 0 && <li class="empty">{t('palette.none')}</li>}
        </ul>
      </div>
    </div>
  );
}
