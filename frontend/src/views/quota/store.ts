// The quota panel's store: the accounts with their meters, the tool switches and the threshold,
// loaded from the core and changed only through its commands.
import { signal } from '@preact/signals';

import { report } from '../../app/toasts';
import { invoke } from '../../ipc/invoke';
import { lowThreshold, type QuotaAccountView, type QuotaToolCapability } from './model';

export const accounts = signal<QuotaAccountView[] | null>(null);
export const tools = signal<QuotaToolCapability[]>([]);
export const threshold = signal<number>(85);
export const refreshing = signal<boolean>(false);

export async function loadQuota(): Promise<void> {
  try {
    const [list, caps, settings] = await Promise.all([
      invoke<QuotaAccountView[]>('list_quota_accounts'),
      invoke<QuotaToolCapability[]>('list_quota_tool_capabilities'),
      invoke('get_all_settings'),
    ]);
    accounts.value = list;
    tools.value = caps;
    threshold.value = lowThreshold(settings['quota.lowThreshold']);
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
