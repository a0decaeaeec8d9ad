// The quota panel: one card per watched account of a switched-on tool, its meters as bars
// (percent, reset time, plan), the error or "needs login" mark, enrolment, the tool switches, and
// marking a tool's current login as spent when the tool said it hit its limit.
import { t } from '../../i18n';
import { coreText } from '../../ipc/core-texts';
import { Empty, Loading } from '../../kit/States';
import { accountMark, amountText, barWidth, isLow, resetText, shownAccounts, usedPercent, type QuotaAccountView, type QuotaMeter } from './model';
import { accounts, checking, checkNow, lastCheck, MARKABLE_TOOLS, markSpent, refreshAll, refreshing, scheduled, setEnrolled, setScheduled, setToolEnabled, threshold, tools } from './store';

function MeterBar({ meter, owner }: { meter: QuotaMeter; owner: string }) {
  const p = usedPercent(meter);
  const low = isLow(meter, threshold.value);
  const reset = resetText(meter.resetsAt, new Date());
  const label = coreText(meter.label);
  const name = t('quota.meterOf', { meter: label, account: owner });
  return (
    <div class={`meter${low ? ' low' : ''}`} data-meter={meter.id}>
      <div class="meter-head">
        <span class="meter-label">{label}</span>
        <span class="meter-value">
          {p !== null ? `${Math.round(p)}%` : meter.entitlement === 'unlimited' ? t('quota.unlimited') : meter.entitlement === 'unsupported' ? t('quota.unsupported') : amountText(meter) ?? '—'}
        </span>
        {low && <span class="meter-low" role="img" aria-label={t('quota.low')}>{t('quota.low')}</span>}
      </div>
      {p !== null && (
        <div class="meter-track" role="progressbar" aria-label={name} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(p)}>
          <div class="meter-fill" style={{ width: `${barWidth(p)}%` }} />
        </div>
      )}
      {reset && <div class="meter-reset muted">{t('quota.resets', { when: reset })}</div>}
    </div>
  );
}

function AccountCard({ a, toolName }: { a: QuotaAccountView; toolName: string }) {
  const owner = a.email ?? a.accountKey;
  const mark = accountMark(a);
  return (
    <div class="quota-card" role="group" aria-label={t('quota.accountOf', { account: owner, tool: toolName })}>
      <div class="quota-card-head">
        <span class="quota-owner">{owner}</span>
        <span class="muted">{toolName}</span>
        {a.plan && <span class="quota-plan">{a.plan}</span>}
      </div>
      {mark === 'needsLogin' && <div class="quota-mark needs-login" role="alert">{t('quota.needsLogin')}</div>}
      {mark === 'error' && <div class="quota-mark error" role="alert">{a.lastError ? coreText(a.lastError) : t(`quota.kind.${a.errorKind ?? 'upstream'}`)}</div>}
      {a.meters.length === 0 ? <div class="muted">{a.lastProbeAt ? t('quota.noMeters') : t('quota.notProbed')}</div> : a.meters.map((m) => <MeterBar key={m.id} meter={m} owner={owner} />)}
      <div class="quota-card-foot muted">
        {a.lastSuccessAt && <span>{t('quota.updated', { when: a.lastSuccessAt })}</span>}
        {a.quotaEnrollable && (
          <label class="field check">
            <input type="checkbox" checked={a.quotaEnrolled} aria-label={t('quota.enrolledOf', { account: owner })} onChange={(e) => void setEnrolled(a.linkedProfileIds, e.currentTarget.checked)} />
            <span class="label">{t('quota.enrolled')}</span>
          </label>
        )}
      </div>
    </div>
  );
}

export function QuotaMain() {
  const list = accounts.value;
  const caps = tools.value;
  const names = new Map(caps.map((c) => [c.toolId, c.displayName]));
  const shown = list ? shownAccounts(list, caps) : [];
  return (
    <div class="page quota">
      <div class="page-head">
        <h2>{t('view.quota')}</h2>
        <button type="button" aria-label={t('quota.refreshAll')} disabled={refreshing.value} onClick={() => void refreshAll()}>
          {refreshing.value ? t('quota.refreshing') : t('quota.refreshAll')}
        </button>
      </div>
      <div class="quota-schedule" role="group" aria-label={t('quota.schedule')}>
        <label class="field check">
          <input type="checkbox" role="switch" checked={scheduled.value} aria-label={t('quota.scheduled')} onChange={(e) => void setScheduled(e.currentTarget.checked)} />
          <span class="label">{t('quota.scheduled')}</span>
        </label>
        <button type="button" aria-label={t('quota.checkNow')} disabled={!scheduled.value || checking.value} onClick={() => void checkNow()}>
          {checking.value ? t('quota.checking') : t('quota.checkNow')}
        </button>
        {lastCheck.value !== null && (
          <span role="status" aria-label={t('quota.lastCheck')}>
            {t('quota.checked', { n: String(lastCheck.value) })}
          </span>
        )}
      </div>
      <div class="quota-tools" role="group" aria-label={t('quota.tools')}>
        {caps.map((c) => (
          <label key={c.toolId} class="field check">
            <input type="checkbox" checked={c.enabled} aria-label={t('quota.monitorTool', { tool: c.displayName })} onChange={(e) => void setToolEnabled(c.toolId, e.currentTarget.checked)} />
            <span class="label">{c.displayName}</span>
          </label>
        ))}
      </div>
      <div class="quota-spent" role="group" aria-label={t('quota.currentLogins')}>
        {caps.filter((c) => MARKABLE_TOOLS.includes(c.toolId)).map((c) => (
          <button key={c.toolId} type="button" aria-label={t('quota.markSpentOf', { tool: c.displayName })} onClick={() => void markSpent(c.toolId, c.displayName)}>
            {t('quota.markSpentShort', { tool: c.displayName })}
          </button>
        ))}
      </div>
      {!list ? <Loading /> : shown.length === 0 ? <Empty>{t('quota.none')}</Empty> : (
        <div class="quota-cards">
          {shown.map((a) => <AccountCard key={a.accountKey} a={a} toolName={names.get(a.toolId) ?? a.toolId} />)}
        </div>
      )}
    </div>
  );
}
