// A line of news under one terminal, set by the area that acted on it (a rotation to another
// profile, say) and shown while its tab is the active one, until the person dismisses it.
import { signal } from '@preact/signals';

export const tabNotices = signal<Record<string, string>>({});

export function tabNotice(sessionId: string, text: string): void {
  tabNotices.value = { ...tabNotices.value, [sessionId]: text };
}

export function dismissTabNotice(sessionId: string): void {
  const { [sessionId]: _gone, ...rest } = tabNotices.value;
  tabNotices.value = rest;
}
