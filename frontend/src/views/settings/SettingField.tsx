// One stored setting with the editor of its type. A secret is never shown: its box says whether
// one is stored, and a new value replaces it. A stored text, number or secret can be cleared back
// to the default. A refusal stays under the field.
import { useEffect, useState } from 'preact/hooks';

import { errorText, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { CheckField, TextField } from '../../kit/fields';
import { deleteSetting, setSetting, settings } from './store';

export type SettingKind = 'text' | 'number' | 'bool' | 'secret';

export interface SettingDef {
  key: string;
  label: string;
  kind: SettingKind;
  placeholder?: string;
  hint?: string;
  // Why a value is refused before it is saved, if it is.
  check?: (value: string) => string | null;
}

export function SettingField({ def }: { def: SettingDef }) {
  const stored = settings.value[def.key] ?? '';
  const [value, setValue] = useState(def.kind === 'secret' ? '' : stored);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setValue(def.kind === 'secret' ? '' : stored), [stored]);
  const save = async (v: string) => {
    if (def.kind === 'number' && v.trim() && !/^\d+$/.test(v.trim())) return setError(t('settings.needsNumber'));
    const refusal = def.check?.(v.trim());
    if (refusal) return setError(refusal);
    try {
      await setSetting(def.key, v.trim());
      setError(null);
      toast(t('settings.saved', { what: def.label }));
    } catch (e) {
      setError(errorText(e));
      setValue(def.kind === 'secret' ? '' : stored);
    }
  };
  const clear = async () => {
    try {
      await deleteSetting(def.key);
      setError(null);
      toast(t('settings.cleared', { what: def.label }));
    } catch (e) {
      setError(errorText(e));
    }
  };
  if (def.kind === 'bool') return <CheckField label={def.label} checked={stored === 'true'} error={error} onChange={(v) => void save(v ? 'true' : 'false')} />;
  return (
    <div class="registry">
      <TextField
        label={def.label}
        value={value}
        onInput={setValue}
        mono
        placeholder={def.kind === 'secret' ? (stored ? t('settings.secretStored') : t('settings.secretNone')) : def.placeholder}
        hint={def.hint}
        error={error}
        onEnter={() => void save(value)}
      />
      <button aria-label={t('settings.saveOf', { what: def.label })} onClick={() => void save(value)}>
        {t('common.save')}
      </button>
      {def.key in settings.value && (
        <button aria-label={t('settings.clearOf', { what: def.label })} onClick={() => void clear()}>
          {t('settings.clear')}
        </button>
      )}
    </div>
  );
}
