// A tool's custom executable path: saved through the core, which refuses a path that is not
// there; the refusal stays under the box and the saved value comes back into it.
import { useEffect, useState } from 'preact/hooks';

import { errorText, report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { TextField } from '../../kit/fields';
import { setCustomPath, type ToolRow } from './store';

export function ToolPath({ tool }: { tool: ToolRow }) {
  const [value, setValue] = useState(tool.customPath ?? '');
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setValue(tool.customPath ?? ''), [tool.customPath]);
  const save = async (path: string | null) => {
    try {
      await setCustomPath(tool.id, path);
      setError(null);
      toast(t('settings.saved', { what: t('settings.toolPathOf', { name: tool.name }) }));
    } catch (e) {
      setError(errorText(e));
      setValue(tool.customPath ?? '');
      report(e);
    }
  };
  return (
    <div class="tool-path" data-tool={tool.id}>
      <TextField
        label={tool.name}
        value={value}
        onInput={setValue}
        mono
        placeholder={t('settings.toolPathDefault', { exe: tool.executable })}
        error={error}
        onEnter={() => void save(value.trim() || null)}
      />
      <button aria-label={t('settings.savePathOf', { name: tool.name })} onClick={() => void save(value.trim() || null)}>
        {t('common.save')}
      </button>
      <button aria-label={t('settings.clearPathOf', { name: tool.name })} onClick={() => void save(null)}>
        {t('common.clear')}
      </button>
    </div>
  );
}
