// The quota panel's rules without the DOM: a meter's shown percent, its low mark, the reset time
// in words, which accounts are shown, and what an account's state says to the user.
import type { Reply } from '../../ipc/invoke';

export type QuotaAccountView = Reply<'QuotaAccountView'>;
export type QuotaMeter = QuotaAccountView['meters'][number];

export type QuotaToolCapability = Reply<'QuotaToolCapability'>;

export const DEFAULT_LOW_THRESHOLD = 85;

// The used share a bar shows: none when the meter is not limited or says no percent.
export function usedPercent(m: QuotaMeter): number | null {
  if (m.entitlement !== 'limited') return null;
  if (typeof m.usedPercent === 'number') return m.usedPercent;
  if (typeof m.remainingPercent === 'number') return 100 - m.remainingPercent;
  return null;
}

// The bar's width, 0 to 100 whatever the vendor said.
export function barWidth(percent: number): number {
  return Math.max(0, Math.min(100, percent));
}

export function isLow(m: QuotaMeter, threshold: number): boolean {
  const p = usedPercent(m);
  return m.countsTowardHealth && p !== null && p >= threshold;
}

// The stored threshold as the monitor reads it: a number clamped to 50..99, else 85.
export function lowThreshold(text: string | null | undefined): number {
  const n = text === null || text === undefined || text.trim() === '' ? NaN : Number(text.trim());
  return Math.max(50, Math.min(99, Number.isFinite(n) ? n : DEFAULT_LOW_THRESHOLD));
}

// Accounts of switched-on tools, in the core's order.
export function shownAccounts(accounts: readonly QuotaAccountView[], tools: readonly QuotaToolCapability[]): QuotaAccountView[] {
  const on = new Set(tools.filter((t) => t.enabled).map((t) => t.toolId));
  return accounts.filter((a) => on.has(a.toolId));
}

export type AccountMark = 'needsLogin' | 'error' | null;
export function accountMark(a: QuotaAccountView): AccountMark {
  if (a.errorKind === 'credential') return 'needsLogin';
  if (a.errorKind || a.lastError) return 'error';
  return null;
}

// "HH:MM" today, "MM-DD HH:MM" otherwise; the text itself when it is no date.
export function resetText(resetsAt: string | undefined, now: Date): string | null {
  if (!resetsAt) return null;
  const at = new Date(resetsAt.replace(' ', 'T'));
  if (Number.isNaN(at.getTime())) return resetsAt;
  const two = (n: number) => String(n).padStart(2, '0');
  const time = `${two(at.getHours())}:${two(at.getMinutes())}`;
  const sameDay = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  return sameDay ? time : `${two(at.getMonth() + 1)}-${two(at.getDate())} ${time}`;
}

// The amount line of a meter without a percent ("12.5 USD left", "5 left").
export function amountText(m: QuotaMeter): string | null {
  if (typeof m.remaining === 'number') return `${round(m.remaining)}${m.unit ? ' ' + m.unit : ''}`;
  if (typeof m.used === 'number') return `${round(m.used)}${m.unit ? ' ' + m.unit : ''}`;
  return null;
}

function round(n: number): string {
  return Number.isInteger(n) ? String(n) : n.toFixed(2);
}
