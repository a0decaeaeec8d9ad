// The remote-access page: start and stop the phone gateway, check its exposure, pick the address a
// phone should use, pair a phone by PIN or QR code, manage the paired devices and read the audit
// log as it grows.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';

import { confirm, prompt } from '../../app/dialogs';
import { errorText, report, toast } from '../../app/toasts';
import { t, type MessageKey } from '../../i18n';
import { coreText } from '../../ipc/core-texts';
import { FieldRow, TextField } from '../../kit/fields';
import { lazyComponent } from '../../kit/lazy';
import { Empty, Loading } from '../../kit/States';
import { Table } from '../../kit/Table';
import {
  addresses,
  addressUrl,
  audit,
  cancelPairing,
  clearAudit,
  deleteDevice,
  devices,
  loadAddresses,
  loadForm,
  listenAddress,
  livePort,
  loaded,
  pairing,
  parsePort,
  reachableAt,
  reachOf,
  renameDevice,
  revokeDevice,
  runSecurityAudit,
  securityReport,
  startPairing,
  startServer,
  status,
  stopServer,
  type CheckLevel,
  type LocalAddressEntry,
  type PairedDevice,
  type Reach,
  type StartForm,
} from './store';

// The QR encoder loads when a code is first drawn, not at the start.
const QrCode = lazyComponent(() => import('./QrCode').then((m) => m.QrCode));

// The form is shared with the tray's actions, which start the server with what it holds, and with
// the address list, which fills in the public URL.
export const form = signal<StartForm>(loadForm());

function ServerSection() {
  const f = form.value;
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const put = (patch: Partial<StartForm>) => {
    form.value = { ...form.value, ...patch };
  };
  const s = status.value;
  const run = async (what: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await what();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section aria-label={t('phone.server')}>
      <h3>{t('phone.server')}</h3>
      <p role="status" aria-label={t('phone.state')} class={s.running ? 'phone-state ok' : 'phone-state'}>
        {s.running ? t('phone.running', { port: livePort.value ?? s.port ?? '' }) : t('phone.stopped')}
      </p>
      <Exposure />
      <FieldRow>
        <TextField label={t('phone.port')} value={f.port} mono error={parsePort(f.port) === null ? t('phone.badPort') : null} onInput={(v) => put({ port: v })} />
        <TextField label={t('phone.basePath')} value={f.basePath} mono placeholder="/phone" onInput={(v) => put({ basePath: v })} />
        <TextField label={t('phone.host')} value={f.host} mono placeholder="0.0.0.0" onInput={(v) => put({ host: v })} />
      </FieldRow>
      <label class="field">
        <span class="label">{t('phone.token')}</span>
        <input type="password" autocomplete="new-password" aria-label={t('phone.token')} value={f.token} onInput={(e) => put({ token: e.currentTarget.value })} />
        <span class="field-hint">{t('phone.tokenHint')}</span>
      </label>
      <TextField label={t('phone.publicUrl')} value={f.publicUrl} mono placeholder="https://" hint={t('phone.publicUrlHint')} onInput={(v) => put({ publicUrl: v })} />
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      <div class="actions" role="group" aria-label={t('phone.serverActions')}>
        <button
          class="primary"
          aria-label={t('phone.startGateway')}
          disabled={busy || s.running || parsePort(f.port) === null}
          onClick={() => void run(() => startServer(f))}
        >
          {t('phone.start')}
        </button>
        <button aria-label={t('phone.stopGateway')} disabled={busy || !s.running} onClick={() => void run(stopServer)}>
          {t('phone.stop')}
        </button>
      </div>
    </section>
  );
}

const EXPOSED: Record<Reach, MessageKey> = {
  nobody: 'phone.exposedNobody',
  thisComputer: 'phone.exposedThisComputer',
  network: 'phone.exposedNetwork',
  oneAddress: 'phone.exposedOneAddress',
};

const KINDS: Record<LocalAddressEntry['scope'], MessageKey> = { private: 'phone.kindPrivate', public: 'phone.kindPublic', cgnat: 'phone.kindCgnat' };

// What the running gateway exposes and to whom, and the addresses a phone can open with the QR
// code of the one picked (the safest first).
function Exposure() {
  const s = status.value;
  const port = livePort.value ?? s.port;
  const reach = reachOf(s);
  const bound = listenAddress(s);
  const address = `${bound.includes(':') ? `[${bound}]` : bound}:${port ?? ''}`;
  const open = reachableAt(s, port, addresses.value);
  const urls = port === null ? [] : open.map((a) => ({ entry: a, url: addressUrl(a.ip, port, s.base_path ?? '') }));
  const [picked, setPicked] = useState<string | null>(null);
  const shown = urls.find((u) => u.url === picked) ?? urls[0];
  return (
    <div class="phone-exposure">
      <p role="status" aria-label={t('phone.exposure')} class={`phone-exposure-note ${reach}`}>
        {t(EXPOSED[reach], { address })}
      </p>
      <p class="hint warn" role="note" aria-label={t('phone.unencryptedLabel')}>
        {t('phone.unencrypted')}
      </p>
      {s.running && (
        <section aria-label={t('phone.phoneAddresses')}>
          <h4>{t('phone.phoneAddresses')}</h4>
          {reach === 'thisComputer' ? (
            <p class="hint">{t('phone.noPhoneAddress')}</p>
          ) : urls.length === 0 ? (
            <p class="hint">{addresses.value === null ? t('common.loading') : t('phone.noLanAddress')}</p>
          ) : (
            <div class="phone-addresses">
              <ul aria-label={t('phone.phoneAddresses')}>
                {urls.map(({ entry, url }) => (
                  <li key={url} class={shown?.url === url ? 'picked' : ''}>
                    <code>{url}</code> <span class="hint">{t(KINDS[entry.scope])}</span>{' '}
                    <button aria-label={t('phone.showQrOf', { url })} aria-pressed={shown?.url === url} onClick={() => setPicked(url)}>
                      {t('phone.showQr')}
                    </button>
                  </li>
                ))}
              </ul>
              {shown && <QrCode text={shown.url} label={t('phone.addressQr', { url: shown.url })} size={160} />}
            </div>
          )}
        </section>
      )}
    </div>
  );
}

function Countdown(p: { until: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const left = Math.max(0, Math.ceil((p.until - now) / 1000));
  return <span aria-label={t('phone.expires')}>{left > 0 ? t('phone.expiresIn', { s: left }) : t('phone.expired')}</span>;
}

function PairingSection() {
  const p = pairing.value;
  const running = status.value.running;
  return (
    <section aria-label={t('phone.pairing')}>
      <h3>{t('phone.pairing')}</h3>
      <p class="hint">{running ? t('phone.pairingHint') : t('phone.pairNeedsGateway')}</p>
      <div class="actions" role="group" aria-label={t('phone.pairActions')}>
        <button class="primary" disabled={!running} onClick={() => startPairing(form.value.publicUrl).catch(report)}>
          {p ? t('phone.pairAgain') : t('phone.pair')}
        </button>
        {p && <button onClick={() => cancelPairing().catch(report)}>{t('phone.cancelPairing')}</button>}
      </div>
      {p && (
        <div class="phone-pairing" role="group" aria-label={t('phone.challenge')}>
          <div>
            <span class="label">{t('phone.pin')}</span>
            <div class="phone-pin mono" aria-label={t('phone.pin')}>
              {p.pin}
            </div>
            <Countdown until={p.until} />
          </div>
          {p.qr_payload ? <QrCode text={p.qr_payload} label={t('phone.qr')} /> : <p class="hint">{t('phone.noQrKey')}</p>}
        </div>
      )}
    </section>
  );
}

function DeviceList() {
  if (!loaded.value) return <Loading />;
  if (devices.value.length === 0) return <Empty>{t('phone.noDevices')}</Empty>;
  const rename = async (d: PairedDevice) => {
    const name = await prompt(t('phone.renameTitle', { name: d.name }), t('phone.deviceName'), d.name, { required: true });
    if (name === null) return;
    await renameDevice(d.device_id, name);
  };
  const revoke = async (d: PairedDevice) => {
    if (!(await confirm(t('phone.revokeQuestion', { name: d.name }), t('phone.revokeBody'), { danger: true, okLabel: t('phone.revoke') }))) return;
    await revokeDevice(d.device_id);
  };
  const remove = async (d: PairedDevice) => {
    if (!(await confirm(t('phone.deleteQuestion', { name: d.name }), undefined, { danger: true, okLabel: t('common.delete') }))) return;
    await deleteDevice(d.device_id);
  };
  return (
    <Table
      label={t('phone.devices')}
      rows={devices.value}
      rowKey={(d) => d.device_id}
      columns={[
        { title: t('phone.deviceName'), cell: (d) => d.name },
        { title: t('phone.deviceStatus'), cell: (d) => (d.status === 'active' ? t('phone.active') : d.status === 'revoked' ? t('phone.revoked') : d.status) },
        { title: t('phone.pairedAt'), cell: (d) => d.paired_at },
        { title: t('phone.lastSeen'), cell: (d) => d.last_seen_at ?? t('phone.never') },
        {
          title: t('phone.actions'),
          cell: (d) => (
            <div class="phone-actions">
              <button aria-label={t('phone.renameOf', { name: d.name })} onClick={() => rename(d).catch(report)}>
                {t('phone.rename')}
              </button>
              {d.status === 'active' ? (
                <button class="danger" aria-label={t('phone.revokeOf', { name: d.name })} onClick={() => revoke(d).catch(report)}>
                  {t('phone.revoke')}
                </button>
              ) : (
                <button class="danger" aria-label={t('phone.deleteOf', { name: d.name })} onClick={() => remove(d).catch(report)}>
                  {t('common.delete')}
                </button>
              )}
            </div>
          ),
        },
      ]}
    />
  );
}

function AuditLog() {
  const clear = async () => {
    if (!(await confirm(t('phone.clearQuestion'), undefined, { danger: true, okLabel: t('phone.clear') }))) return;
    const n = await clearAudit();
    toast(t('phone.cleared', { n }));
  };
  return (
    <section aria-label={t('phone.audit')}>
      <h3>{t('phone.audit')}</h3>
      <div class="actions">
        <button onClick={() => clear().catch(report)} disabled={audit.value.length === 0}>
          {t('phone.clear')}
        </button>
      </div>
      {audit.value.length === 0 ? (
        <Empty>{t('phone.noAudit')}</Empty>
      ) : (
        <Table
          label={t('phone.auditRows')}
          rows={audit.value}
          rowKey={(r) => String(r.id)}
          columns={[
            { title: t('phone.time'), cell: (r) => r.ts },
            { title: t('phone.ip'), cell: (r) => r.ip, class: 'mono' },
            { title: t('phone.action'), cell: (r) => r.action },
            { title: t('phone.outcome'), cell: (r) => r.status },
            { title: t('phone.target'), cell: (r) => r.target ?? '' },
            { title: t('phone.detail'), cell: (r) => r.detail ?? '' },
          ]}
        />
      )}
    </section>
  );
}

const LEVELS: Record<CheckLevel, MessageKey> = { pass: 'phone.levelPass', warn: 'phone.levelWarn', fail: 'phone.levelFail', info: 'phone.levelInfo' };
// The core sends a check's level as text; one this page does not know reads as information.
function levelText(level: string): string {
  return t(level in LEVELS ? LEVELS[level as CheckLevel] : LEVELS.info);
}

function SecuritySection() {
  const [busy, setBusy] = useState(false);
  const r = securityReport.value;
  const run = async () => {
    setBusy(true);
    try {
      await runSecurityAudit(form.value.publicUrl);
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section aria-label={t('phone.security')}>
      <h3>{t('phone.security')}</h3>
      <p class="hint">{t('phone.securityHint')}</p>
      <div class="actions">
        <button class="primary" disabled={busy} onClick={() => void run()}>
          {busy ? t('phone.auditing') : t('phone.runAudit')}
        </button>
      </div>
      {r && (
        <>
          <p role="status" aria-label={t('phone.overall')} class={`phone-level ${r.overall}`}>
            {t('phone.overallIs', { level: levelText(r.overall), pass: r.summary.pass, warn: r.summary.warn, fail: r.summary.fail, at: r.generated_at })}
          </p>
          <ul class="phone-checks" aria-label={t('phone.checks')}>
            {r.items.map((i) => (
              <li key={i.id} class={`phone-check ${i.level}`} aria-label={coreText(i.title)}>
                <span class={`phone-level-badge ${i.level}`}>{levelText(i.level)}</span>
                <strong>{coreText(i.title)}</strong>
                <span class="phone-check-summary">{coreText(i.summary)}</span>
                {i.detail && <p class="phone-check-detail">{coreText(i.detail)}</p>}
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

function AddressSection() {
  const list = addresses.value;
  const use = (a: LocalAddressEntry) => {
    const port = livePort.value ?? parsePort(form.value.port) ?? 0;
    const base = status.value.running ? status.value.base_path ?? '' : form.value.basePath;
    const publicUrl = addressUrl(a.ip, port, base);
    form.value = { ...form.value, publicUrl };
    toast(t('phone.addressUsed', { url: publicUrl }));
  };
  return (
    <section aria-label={t('phone.addresses')}>
      <h3>{t('phone.addresses')}</h3>
      <p class="hint">{t('phone.addressesHint')}</p>
      <div class="actions">
        <button onClick={() => loadAddresses().catch(report)}>{t('phone.refreshAddresses')}</button>
      </div>
      {list === null ? (
        <Loading />
      ) : list.length === 0 ? (
        <Empty>{t('phone.noAddresses')}</Empty>
      ) : (
        <Table
          label={t('phone.addressRows')}
          rows={list}
          rowKey={(a) => `${a.interface} ${a.ip}`}
          columns={[
            { title: t('phone.interface'), cell: (a) => a.interface, class: 'mono' },
            { title: t('phone.ip'), cell: (a) => a.ip, class: 'mono' },
            { title: t('phone.addressKind'), cell: (a) => coreText(a.label) },
            {
              title: t('phone.actions'),
              cell: (a) => (
                <button aria-label={t('phone.useAddressOf', { ip: a.ip })} onClick={() => use(a)}>
                  {t('phone.useAddress')}
                </button>
              ),
            },
          ]}
        />
      )}
    </section>
  );
}

export function PhonePage() {
  return (
    <div class="page phone-page">
      <h2>{t('view.phone')}</h2>
      <ServerSection />
      <SecuritySection />
      <AddressSection />
      <PairingSection />
      <section aria-label={t('phone.devices')}>
        <h3>{t('phone.devices')}</h3>
        <DeviceList />
      </section>
      <AuditLog />
    </div>
  );
}
