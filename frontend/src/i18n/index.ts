// The page's two languages. Every UI text is a key of the zh-CN catalogue; the English one must
// have the same keys (the type says so, and a unit test checks the placeholders too). The core's
// own texts (refusals, progress lines) are shown as they come.
import { computed, signal } from '@preact/signals';

import { en } from './en';
import { zhCN, type MessageKey } from './zh-CN';

export type { MessageKey };
export type Lang = 'zh-CN' | 'en';
export const CATALOGUES: Record<Lang, Record<MessageKey, string>> = { 'zh-CN': zhCN, en };

// Chinese for any zh locale, English otherwise, as the tray decides.
export function langOf(locale: string | null | undefined): Lang {
  return (locale ?? '').toLowerCase().startsWith('zh') ? 'zh-CN' : 'en';
}

export const systemLang: Lang = langOf(typeof navigator === 'undefined' ? 'zh-CN' : navigator.language);

// Under the C locale the browser reports "C", which Intl refuses; libraries that format numbers
// or dates with the browser's language (uPlot) would fail to load. They get the page's language.
if (typeof navigator !== 'undefined') {
  try {
    new Intl.NumberFormat(navigator.language);
  } catch {
    Object.defineProperty(navigator, 'language', { get: () => (systemLang === 'zh-CN' ? 'zh-CN' : 'en-US'), configurable: true });
  }
}
// "" follows the system; otherwise the Settings choice.
export const langOverride = signal<'' | Lang>('');
export const lang = computed<Lang>(() => langOverride.value || systemLang);

// The setting of the language chosen in Settings ("" follows the system), applied from the stored
// settings by every page: the workbench and its companion windows.
export const LANGUAGE_KEY = 'ui.language';
export function applyStoredLanguage(all: Record<string, string>): void {
  const v = all[LANGUAGE_KEY];
  langOverride.value = v === 'zh-CN' || v === 'en' ? v : '';
}

export type Vars = Record<string, string | number>;

export function format(template: string, vars?: Vars): string {
  if (!vars) return template;
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole));
}

export function t(key: MessageKey, vars?: Vars): string {
  return format(CATALOGUES[lang.value][key] ?? key, vars);
}

// Placeholders a template uses, for the catalogue check.
export function placeholders(template: string): string[] {
  return [...template.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}
