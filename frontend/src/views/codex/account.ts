// What the Codex login may still spend (its rate-limit windows), what it has used, a reset credit
// spent on request, and the MCP servers the app-server runs with their state: read when their
// panel is opened or refreshed.
import { signal } from '@preact/signals';

import { confirm } from '../../app/dialogs';
import { errorText, report } from '../../app/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc/invoke';
import { dataOf } from './model';

export interface LimitWindow {
  name: string;
  usedPercent: number;
  windowMinutes: number | null;
  // Unix seconds, null when not told.
  resetsAt: number | null;
}

export interface McpServer {
  name: string;
  authStatus: string;
  tools: number;
}

// Null while asked; a failure is said in the panel instead of a wait that never ends.
export const limits = signal<{ windows: LimitWindow[]; plan: string; usage: [string, number][] } | { failed: string } | null>(null);
export const mcpServers = signal<McpServer[] | null>(null);

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function windowsOf(result: unknown): { windows: LimitWindow[]; plan: string } {
  const rl = obj(obj(result).rateLimits);
  const windows = (['primary', 'secondary'] as const).flatMap((name) => {
    const w = obj(rl[name]);
    const used = num(w.usedPercent);
    return used === null ? [] : [{ name, usedPercent: used, windowMinutes: num(w.windowDurationMins), resetsAt: num(w.resetsAt) }];
  });
  return { windows, plan: typeof rl.planType === 'string' ? rl.planType : '' };
}

// The usage figures the answer holds, by key, however deep (the shape differs between versions).
export function usageOf(result: unknown, prefix = ''): [string, number][] {
  return Object.entries(obj(result)).flatMap(([k, v]): [string, number][] => {
    const key = prefix ? `${prefix}.${k}` : k;
    if (num(v) !== null) return [[key, v as number]];
    return v && typeof v === 'object' && !Array.isArray(v) ? usageOf(v, key) : [];
  });
}

export function serversOf(result: unknown): McpServer[] {
  return dataOf(result).flatMap((raw) => {
    const s = obj(raw);
    if (typeof s.name !== 'string' || !s.name) return [];
    return [{ name: s.name, authStatus: typeof s.authStatus === 'string' ? s.authStatus : '', tools: Object.keys(obj(s.tools)).length }];
  });
}

// Codex's words when no one is signed in to it (its refusal of a login's limits).
export const signedOut = (text: string) => /authentication required|not logged in|requiresOpenaiAuth|login required/i.test(text);

export async function loadLimits(): Promise<void> {
  limits.value = null;
  try {
    const [rate, usage] = await Promise.all([invoke('codex_account_rate_limits_read', {}), invoke('codex_account_usage_read', {})]);
    limits.value = { ...windowsOf(rate), usage: usageOf(usage) };
  } catch (e) {
    const text = errorText(e);
    limits.value = { failed: signedOut(text) ? t('codex.account.signedOut') : text };
  }
}

// What Codex said when one rate-limit reset credit of the login was spent; null before.
export const resetOutcome = signal<string | null>(null);

// Spends one credit (never on a host), then reads the limits again.
export async function spendResetCredit(): Promise<void> {
  if (!(await confirm(t('codex.account.resetQuestion'), t('codex.account.resetBody'), { okLabel: t('codex.account.resetOk') }))) return;
  try {
    resetOutcome.value = await invoke('consume_codex_reset_credit', {});
  } catch (e) {
    report(e);
    return;
  }
  await loadLimits();
}

export async function loadMcpServers(): Promise<void> {
  try {
    mcpServers.value = serversOf(await invoke('codex_mcp_server_status_list', {}));
  } catch (e) {
    report(e);
  }
}
