// Settings → Notifications: the two switches, the channels with their events, and a form to add
// or edit one. A stored secret is never shown: its box says that one is kept, and a value typed
// there replaces it. Each channel can be sent a test message; the outcome stays beside it.
import { useEffect, useState } from 'preact/hooks';

import { confirm } from '../../app/dialogs';
import { errorText, report, toast } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { CheckField, SelectField, TextField } from '../../kit/fields';
import { Modal } from '../../kit/Modal';
import { Empty, Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import { setSetting, settings } from '../settings/store';
import {
  channels,
  channelsLoaded,
  createChannel,
  deleteChannel,
  draftOf,
  emptyDraft,
  EVENTS,
  loadChannels,
  PROVIDERS,
  testChannel,
  testResults,
  updateChannel,
  updateInput,
  type ChannelDraft,
  type NotificationConfig,
  type Provider,
} from './store';

const eventKey = (e: string) => `notify.event.${e}` as MessageKey;
const providerKey = (p: string) => `notify.provider.${p}` as MessageKey;
const known = (list: readonly string[], v: string) => list.includes(v);

function Switches() {
  const enabled = settings.value['notifications_enabled'] === 'true';
  const desktop = (settings.value['notifications_desktop'] ?? 'true') === 'true';
  const save = (key: string, on: boolean, label: string) =>
    setSetting(key, on ? 'true' : 'false').then(
      () => toast(t('settings.saved', { what: label })),
      (e) => report(e),
    );
  return (
    <>
      <CheckField label={t('notify.enabled')} checked={enabled} onChange={(v) => void save('notifications_enabled', v, t('notify.enabled'))} />
      <CheckField label={t('notify.desktop')} checked={desktop} onChange={(v) => void save('notifications_desktop', v, t('notify.desktop'))} />
    </>
  );
}

function ChannelForm(p: { editing: NotificationConfig | null; onClose: () => void }) {
  const [d, setD] = useState<ChannelDraft>(p.editing ? draftOf(p.editing) : emptyDraft());
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const put = (patch: Partial<ChannelDraft>) => setD({ ...d, ...patch });
  const email = d.provider === 'email';
  const hasStored = !!p.editing?.secret;
  const submit = async () => {
    setBusy(true);
    try {
      if (p.editing) await updateChannel(p.editing.id, updateInput(d));
      else await createChannel(d);
      toast(t('notify.saved', { name: d.name.trim() }));
      p.onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const toggleEvent = (e: string, on: boolean) => put({ events: on ? [...d.events.filter((x) => x !== e), e] : d.events.filter((x) => x !== e) });
  return (
    <Modal title={p.editing ? t('notify.editTitle', { name: p.editing.name }) : t('notify.addTitle')} onClose={p.onClose} wide>
      <TextField label={t('notify.name')} value={d.name} onInput={(v) => put({ name: v })} />
      <SelectField<Provider>
        label={t('notify.provider')}
        value={d.provider}
        options={PROVIDERS.map((v) => ({ value: v, label: t(providerKey(v)) }))}
        onChange={(v) => put({ provider: v })}
      />
      <TextField
        label={email ? t('notify.smtpUrl') : t('notify.webhookUrl')}
        value={d.webhook_url}
        mono
        placeholder={email ? 'smtps://you@example.com@smtp.example.com:465?to=someone@example.com' : 'https://'}
        onInput={(v) => put({ webhook_url: v })}
      />
      <label class="field">
        <span class="label">{email ? t('notify.password') : t('notify.secret')}</span>
        <input
          type="password"
          autocomplete="new-password"
          value={d.secret}
          placeholder={hasStored ? t('notify.secretStored') : t('notify.secretNone')}
          onInput={(e) => put({ secret: e.currentTarget.value })}
        />
        <span class="field-hint">{hasStored ? t('notify.secretKeepHint') : email ? t('notify.passwordHint') : t('notify.secretHint')}</span>
      </label>
      <CheckField label={t('notify.channelEnabled')} checked={d.enabled} onChange={(v) => put({ enabled: v })} />
      <fieldset class="notify-events" aria-label={t('notify.events')}>
        <legend class="label">{t('notify.events')}</legend>
        {EVENTS.map((e) => (
          <CheckField key={e} label={t(eventKey(e))} checked={d.events.includes(e)} onChange={(v) => toggleEvent(e, v)} />
        ))}
      </fieldset>
      <TextField
        label={t('notify.threshold')}
        value={String(d.long_running_threshold)}
        onInput={(v) => put({ long_running_threshold: /^\d+$/.test(v.trim()) ? Number(v.trim()) : d.long_running_threshold })}
      />
      <TextField label={t('notify.template')} value={d.template} multiline rows={4} hint={t('notify.templateHint')} onInput={(v) => put({ template: v })} />
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      <div class="actions">
        <button onClick={p.onClose}>{t('common.cancel')}</button>
        <button class="primary" disabled={busy} onClick={() => void submit()}>
          {t('common.save')}
        </button>
      </div>
    </Modal>
  );
}

function TestOutcome(p: { id: number }) {
  const r = testResults.value[p.id];
  if (!r) return null;
  return (
    <span role="status" aria-label={t('notify.testResultOf', { id: p.id })} class={r.ok ? 'notify-test ok' : 'notify-test warn'}>
      {r.ok ? t('notify.testOk', { status: r.status ?? '', ms: r.elapsed_ms }) : t('notify.testFailed', { error: r.error ?? '' })}
    </span>
  );
}

function ChannelList(p: { onEdit: (c: NotificationConfig) => void }) {
  if (!channelsLoaded.value) return <Loading />;
  if (channels.value.length === 0) return <Empty>{t('notify.none')}</Empty>;
  const remove = async (c: NotificationConfig) => {
    if (!(await confirm(t('notify.deleteQuestion', { name: c.name }), undefined, { danger: true, okLabel: t('common.delete') }))) return;
    await deleteChannel(c.id);
  };
  const setEnabled = (c: NotificationConfig, on: boolean) => updateChannel(c.id, { enabled: on }).catch(report);
  return (
    <Table
      label={t('notify.channels')}
      rows={channels.value}
      rowKey={(c) => String(c.id)}
      columns={[
        { title: t('notify.name'), cell: (c) => c.name },
        { title: t('notify.provider'), cell: (c) => (known(PROVIDERS, c.provider) ? t(providerKey(c.provider)) : c.provider) },
        {
          title: t('notify.events'),
          cell: (c) => (c.events.length ? c.events.map((e) => (known(EVENTS, e) ? t(eventKey(e)) : e)).join(t('notify.listSeparator')) : t('notify.noEvents')),
        },
        {
          title: t('notify.channelEnabled'),
          cell: (c) => (
            <input type="checkbox" aria-label={t('notify.enableOf', { name: c.name })} checked={c.enabled} onChange={(e) => void setEnabled(c, e.currentTarget.checked)} />
          ),
        },
        {
          title: t('notify.actions'),
          cell: (c) => (
            <div class="notify-actions">
              <button aria-label={t('notify.testOf', { name: c.name })} onClick={() => testChannel(c).catch(report)}>
                {t('notify.test')}
              </button>
              <button aria-label={t('notify.editOf', { name: c.name })} onClick={() => p.onEdit(c)}>
                {t('notify.edit')}
              </button>
              <button class="danger" aria-label={t('notify.deleteOf', { name: c.name })} onClick={() => remove(c).catch(report)}>
                {t('common.delete')}
              </button>
              <TestOutcome id={c.id} />
            </div>
          ),
        },
      ]}
    />
  );
}

export function NotificationsPage() {
  const [form, setForm] = useState<{ editing: NotificationConfig | null } | null>(null);
  useEffect(() => {
    loadChannels().catch(report);
  }, []);
  return (
    <>
      <p class="hint">{t('notify.hint')}</p>
      <Switches />
      <h3>{t('notify.channels')}</h3>
      <button class="primary" onClick={() => setForm({ editing: null })}>
        {t('notify.add')}
      </button>
      <ChannelList onEdit={(c) => setForm({ editing: c })} />
      {form && <ChannelForm editing={form.editing} onClose={() => setForm(null)} />}
    </>
  );
}
