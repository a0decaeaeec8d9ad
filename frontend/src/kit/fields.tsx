// Form fields with a label and a validation message under them; the message is the caller's
// (a check of its own, or the core's refusal text).
import type { ComponentChildren } from 'preact';

import { report } from '../app/toasts';
import { t } from '../i18n';
import { chooseFolder } from './folder';

interface Common {
  label: string;
  error?: string | null;
  hint?: string;
}

export function TextField(p: Common & { value: string; onInput: (v: string) => void; placeholder?: string; mono?: boolean; multiline?: boolean; rows?: number; onEnter?: () => void }) {
  return (
    <label class="field">
      <span class="label">{p.label}</span>
      {p.multiline ? (
        <textarea rows={p.rows ?? 4} value={p.value} aria-invalid={!!p.error} onInput={(e) => p.onInput(e.currentTarget.value)} spellcheck={false} />
      ) : (
        <input
          type="text"
          class={p.mono ? 'mono' : ''}
          value={p.value}
          placeholder={p.placeholder}
          aria-invalid={!!p.error}
          spellcheck={false}
          onInput={(e) => p.onInput(e.currentTarget.value)}
          onKeyDown={(e) => e.key === 'Enter' && p.onEnter?.()}
        />
      )}
      {p.hint && !p.error && <span class="field-hint">{p.hint}</span>}
      {p.error && <span class="field-error" role="alert">{p.error}</span>}
    </label>
  );
}

export function SelectField<V extends string>(p: Common & { value: V; options: { value: V; label: string; disabled?: boolean }[]; onChange: (v: V) => void }) {
  return (
    <label class="field">
      <span class="label">{p.label}</span>
      <select value={p.value} onChange={(e) => p.onChange(e.currentTarget.value as V)}>
        {p.options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </select>
      {p.error && <span class="field-error" role="alert">{p.error}</span>}
    </label>
  );
}

export function CheckField(p: Common & { checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class="field check">
      <input type="checkbox" checked={p.checked} onChange={(e) => p.onChange(e.currentTarget.checked)} />
      <span class="label">{p.label}</span>
      {p.error && <span class="field-error" role="alert">{p.error}</span>}
    </label>
  );
}

export function FieldRow(p: { children: ComponentChildren }) {
  return <div class="field-row">{p.children}</div>;
}

// A folder field: the text as typed (the caller expands "~" with expandFolder when it uses it)
// and the desktop's folder chooser beside it, or the caller's own (`onChoose`: a host's folders).
export function FolderField(p: Common & { value: string; onInput: (v: string) => void; placeholder?: string; onEnter?: () => void; onChoose?: () => void }) {
  const pick = async () => {
    if (p.onChoose) return p.onChoose();
    try {
      const folder = await chooseFolder(p.label, p.value);
      if (folder) p.onInput(folder);
    } catch (e) {
      report(e);
    }
  };
  return (
    <div class="folder-field">
      <TextField {...p} mono />
      <button type="button" aria-label={t('folder.chooseFor', { label: p.label })} title={t('folder.chooseFor', { label: p.label })} onClick={() => void pick()}>
        {t('folder.choose')}
      </button>
    </div>
  );
}
