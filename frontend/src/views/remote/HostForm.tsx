// The host form, for a new host (address, port, user, authentication, proxy) or the edit of a
// saved one (the same but the proxy, which its settings change); "Test connection" tries the
// settings without saving anything and shows what it found; the key trusted there is pinned when
// the host is saved.
import { useState } from 'preact/hooks';

import { errorText } from '../../app/toasts';
import { t } from '../../i18n';
import { FieldRow, SelectField, TextField } from '../../kit/fields';
import { checkDraft, draftOf, editEffects, emptyDraft, type DraftErrors, type EnvReport, type HostDraft, type RemoteHost } from './model';
import { createHost, editing, states, testHost, updateHost } from './store';

const ERROR_TEXT = { required: 'field.required', port: 'remote.badPort', absolute: 'remote.absolutePath' } as const;
const FIELD_LABEL = {
  alias: 'remote.alias',
  hostname: 'remote.hostname',
  port: 'remote.port',
  username: 'remote.username',
  authMethod: 'remote.auth',
  privateKeyPath: 'remote.keyPath',
  proxyMode: 'remote.proxy',
  proxyUrl: 'remote.proxyAddress',
} as const;

// With a host, the form edits it.
export function HostForm({ host }: { host?: RemoteHost }) {
  const [d, setD] = useState<HostDraft>(() => (host ? draftOf(host) : emptyDraft()));
  const [password, setPassword] = useState('');
  const [shown, setShown] = useState<DraftErrors>({});
  const [result, setResult] = useState<{ ok: EnvReport } | { error: string } | null>(null);
  const [busy, setBusy] = useState(false);
  // A field said to be wrong is checked again as it is typed: the red line goes once it is right.
  const set = <K extends keyof HostDraft>(k: K) => (v: HostDraft[K]) => {
    const next = { ...d, [k]: v };
    setD(next);
    if (!Object.keys(shown).length) return;
    const e = checkDraft(next);
    setShown(e);
    if (!Object.keys(e).length && result && 'error' in result) setResult(null);
  };
  const err = (k: keyof HostDraft) => (shown[k] ? t(ERROR_TEXT[shown[k]!]) : null);
  // Nothing is tried with fields missing or wrong; the line by the buttons names them.
  const valid = () => {
    const e = checkDraft(d);
    setShown(e);
    const bad = Object.keys(e) as (keyof HostDraft)[];
    if (bad.length) setResult({ error: t('remote.fixFields', { fields: bad.map((k) => t(FIELD_LABEL[k])).join(', ') }) });
    return !bad.length;
  };
  const run = async (work: () => Promise<void>) => {
    if (!valid()) return;
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setResult({ error: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  const title = host ? t('remote.editHostOf', { name: host.alias }) : t('remote.newHost');
  const effects = host && editEffects(host, d);
  return (
    <form class="page host-form" aria-label={title} onSubmit={(e) => (e.preventDefault(), void run(() => (host ? updateHost(host, d) : createHost(d))))}>
      <h2>{title}</h2>
      <FieldRow>
        <TextField label={t('remote.alias')} value={d.alias} onInput={set('alias')} error={err('alias')} />
        <TextField label={t('remote.hostname')} value={d.hostname} onInput={set('hostname')} error={err('hostname')} mono />
        <TextField label={t('remote.port')} value={d.port} onInput={set('port')} error={err('port')} mono />
        <TextField label={t('remote.username')} value={d.username} onInput={set('username')} error={err('username')} mono />
      </FieldRow>
      <SelectField
        label={t('remote.auth')}
        value={d.authMethod}
        onChange={set('authMethod')}
        options={[
          { value: 'key', label: t('remote.authKey') },
          { value: 'password', label: t('remote.authPassword') },
          { value: 'agent', label: t('remote.authAgent') },
        ]}
      />
      {d.authMethod === 'key' && <TextField label={t('remote.keyPath')} value={d.privateKeyPath} onInput={set('privateKeyPath')} error={err('privateKeyPath')} mono placeholder="~/.ssh/id_ed25519" />}
      {d.authMethod === 'password' && (
        <label class="field">
          <span class="label">{t('remote.testPassword')}</span>
          <input type="password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
          <span class="field-hint">{t('remote.passwordNotStored')}</span>
        </label>
      )}
      {!host && <FieldRow>
        <SelectField
          label={t('remote.proxy')}
          value={d.proxyMode}
          onChange={set('proxyMode')}
          options={[
            { value: 'direct', label: t('remote.proxyDirect') },
            { value: 'local', label: t('remote.proxyLocal') },
            { value: 'url', label: t('remote.proxyUrl') },
          ]}
        />
        {d.proxyMode === 'url' && <TextField label={t('remote.proxyAddress')} value={d.proxyUrl} onInput={set('proxyUrl')} error={err('proxyUrl')} mono />}
      </FieldRow>}
      {effects?.clearsPin && host?.known_host_fingerprint && <p class="muted" role="note">{t('remote.editClearsPin')}</p>}
      {effects?.reconnects && host && states.value[host.id] === 'connected' && <p class="muted" role="note">{t('remote.editDisconnects')}</p>}
      {result && 'ok' in result && (
        <p class="ok" role="status">
          {t('remote.testOk', { shell: result.ok.shell || result.ok.loginShell, distro: result.ok.distroId ?? '?', fingerprint: result.ok.fingerprint })}
        </p>
      )}
      {result && 'error' in result && (
        <p class="field-error" role="alert">
          {result.error}
        </p>
      )}
      {busy && <progress aria-label={t('remote.working')} />}
      <div class="form-actions">
        <button type="button" disabled={busy} onClick={() =>
            void run(async () => {
              const ok = await testHost(d, d.authMethod === 'password' ? password : null);
              setResult(ok && { ok });
            })
          }>
          {t('remote.test')}
        </button>
        <button type="submit" class="primary" disabled={busy}>
          {host ? t('remote.saveChanges') : t('remote.saveHost')}
        </button>
        <button type="button" onClick={() => (editing.value = null)}>
          {t('common.cancel')}
        </button>
      </div>
    </form>
  );
}
