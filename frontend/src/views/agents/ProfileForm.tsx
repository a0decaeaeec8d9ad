// Creating or editing one API profile. The key box starts empty when editing: left empty, the
// stored key is kept (asked of the core on save), so a stored key never enters the page.
import { useState } from 'preact/hooks';

import { errorText, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { CheckField, TextField } from '../../kit/fields';
import { Modal } from '../../kit/Modal';
import { keyOf, testProfile, testText, ws, type ShownProfile } from './store';
import type { AgentTool, ProfileInput } from './tools';

export function ProfileForm(p: { tool: AgentTool; profile: ShownProfile | null; onClose: () => void; onSaved: () => void }) {
  const api = p.tool.profiles!;
  const old = p.profile;
  const [name, setName] = useState(old?.name ?? '');
  const [provider, setProvider] = useState(old?.provider ?? api.providers?.[0] ?? '');
  const [baseUrl, setBaseUrl] = useState(old?.base_url ?? '');
  const [key, setKey] = useState('');
  const [model, setModel] = useState(old?.model ?? '');
  const [useProxy, setUseProxy] = useState(old?.use_proxy ?? false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const missing = !name.trim() ? 'name' : !old && !key ? 'key' : null;

  const input = async (): Promise<ProfileInput> => ({
    name: name.trim(),
    provider: provider.trim(),
    apiKey: key || (old ? await keyOf(p.tool, old.id) : ''),
    baseUrl: baseUrl.trim(),
    model: model.trim(),
    useProxy,
  });
  const save = async () => {
    if (missing) return;
    try {
      const i = await input();
      if (old) await api.update!(old.id, i);
      else await api.create!(i, ws());
      toast(t('agents.saved', { name: i.name }));
      p.onSaved();
      p.onClose();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const test = async () => {
    setResult(t('agents.testing'));
    try {
      const i = await input();
      setResult(testText(await testProfile(p.tool, { provider: i.provider, baseUrl: i.baseUrl, model: i.model, apiKey: i.apiKey })));
    } catch (e) {
      setResult(errorText(e));
    }
  };
  const listId = `providers-${p.tool.id}`;
  return (
    <Modal title={old ? t('agents.editProfile', { name: old.name }) : t('agents.newProfileOf', { name: p.tool.name })} onClose={p.onClose}>
      <form class="profile-form" onSubmit={(e) => (e.preventDefault(), void save())}>
        <TextField label={t('agents.profileName')} value={name} onInput={setName} error={missing === 'name' && name !== (old?.name ?? '') ? t('field.required') : null} />
        {api.providers && (
          <label class="field">
            <span class="label">{t('agents.provider')}</span>
            <input type="text" list={listId} value={provider} onInput={(e) => setProvider(e.currentTarget.value)} spellcheck={false} />
            <datalist id={listId}>
              {api.providers.map((v) => (
                <option key={v} value={v} />
              ))}
            </datalist>
          </label>
        )}
        <TextField label={t('agents.baseUrl')} value={baseUrl} onInput={setBaseUrl} mono placeholder="https://…" />
        <label class="field">
          <span class="label">{t('agents.apiKey')}</span>
          <input type="password" autocomplete="off" value={key} placeholder={old?.masked ? t('agents.keyKept') : ''} onInput={(e) => setKey(e.currentTarget.value)} />
        </label>
        <TextField label={t('agents.model')} value={model} onInput={setModel} mono />
        <CheckField label={t('agents.useProxy')} checked={useProxy} onChange={setUseProxy} />
        {result && (
          <p class="test-result" role="status">
            {result}
          </p>
        )}
        {error && (
          <p class="field-error" role="alert">
            {error}
          </p>
        )}
        <div class="dialog-actions">
          <button type="submit" class="primary" disabled={!!missing}>
            {t('common.save')}
          </button>
          <button type="button" disabled={!key && !old?.masked} onClick={() => void test()}>
            {t('agents.test')}
          </button>
          <button type="button" onClick={p.onClose}>
            {t('common.cancel')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
