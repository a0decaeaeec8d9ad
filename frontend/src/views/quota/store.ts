// The quota panel's store: the accounts with their meters, the tool switches and the threshold,
// loaded from the core and changed only through its commands.
import { signal } from '@preact/signals';

import { prompt } from '../../app/dialogs';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { lowThreshold, type QuotaAccountView, type QuotaToolCapability } from './model';

export const accounts = signal<QuotaAccountView[] | null>(null);
export const tools = signal<QuotaToolCapability[]>([]);
export const threshold = signal<number>(85);
export const refreshing = signal<boolean>(false);
// The scheduled pass's master switch; "Check now" runs one such pass at once.
export const scheduled = signal<boolean>(false);
export const checking = signal<boolean>(false);
// How many due accounts the last "Check now" probed; null before the first.
export const lastCheck = signal<number | null>(null);

export async function loadQuota(): Promise<void> {
  try {
    const [list, caps, settings] = await Promise.all([
      invoke('list_quota_accounts'),
      invoke('list_quota_tool_capabilities'),
      invoke('get_all_settings'),
    ]);
    accounts.value = list;
    tools.value = caps;
    threshold.value = lowThreshold(settings['quota.lowThreshold']);
    scheduled.value = settings['quota.monitorEnabled'] === 'true';
  } catch (e) {
    report(e);
  }
}

export async function refreshAll(): Promise<void> {
  refreshing.value = true;
  try {
    await invoke('refresh_all_quota_accounts');
  } catch (e) {
    report(e);
  } finally {
    refreshing.value = false;
  }
  await loadQuota();
}

export async function setScheduled(on: boolean): Promise<void> {
  try {
    await invoke('set_setting', { key: 'quota.monitorEnabled', value: on ? 'true' : 'false' });
  } catch (e) {
    report(e);
  }
  await loadQuota();
}

// One scheduled pass now: only accounts whose next probe is due are asked.
export async function checkNow(): Promise<void> {
  checking.value = true;
  try {
    lastCheck.value = await invoke('run_quota_check_now');
  } catch (e) {
    report(e);
  } finally {
    checking.value = false;
  }
  await loadQuota();
}

export async function setToolEnabled(toolId: string, enabled: boolean): Promise<void> {
  try {
    await invoke('set_quota_tool_enabled', { toolId, enabled });
  } catch (e) {
    report(e);
  }
  await loadQuota();
}

export async function setEnrolled(profileIds: string[], enrolled: boolean): Promise<void> {
  try {
    await invoke('set_quota_account_enrolled', { profileIds, enrolled });
  } catch (e) {
    report(e);
  }
  await loadQuota();
}

// The tools whose current login the core can name (its e-mail or account), so it can be marked.
export const MARKABLE_TOOLS = ['claude-code', 'codex', 'grok', 'antigravity'];

// The person saw the tool hit its limit: the current login's account is marked spent (with when
// the tool said it resets, if the person gives it) and probed again at once, then by that hint.
export async function markSpent(toolId: string, toolName: string): Promise<void> {
  const hint = await prompt(t('quota.markSpentOf', { tool: toolName }), t('quota.resetHint'), '', { required: false, okLabel: t('quota.markSpent') });
  if (hint === null) return;
  try {
    const out = await invoke('quota_mark_exhausted', { toolId, resetHint: hint.trim() || null });
    if (!out.registered) toast(t('quota.noLoginToMark', { tool: toolName }), 'error');
    else toast(t(out.monitorEnabled ? 'quota.markedSpent' : 'quota.markedSpentUnwatched', { tool: toolName }));
  } catch (e) {
    report(e);
  }
  await loadQuota();
}
