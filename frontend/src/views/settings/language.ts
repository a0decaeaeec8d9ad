// The language setting: "" follows the system. Stored with the other settings and passed to the
// tray, whose menu speaks the same language.
import { report } from '../../app/toasts';
import { activeTool, refillTray } from '../../app/tray';
import { lang, langOverride, LANGUAGE_KEY, type Lang } from '../../i18n';
import { invoke, invokeWindow } from '../../ipc/invoke';
import { setSetting } from './store';

export async function setLanguage(v: '' | Lang): Promise<void> {
  langOverride.value = v;
  document.documentElement.lang = lang.value;
  try {
    await setSetting(LANGUAGE_KEY, v);
    // The pet's window reads the language again with its other settings.
    await invokeWindow('plugin:event|emit', { event: 'pet:changed', payload: null });
    await syncTrayLanguage();
    await settleClaudeReplyLanguage();
  } catch (e) {
    report(e);
  }
}

// Without a tray host there is no menu to rebuild; that is not the user's concern here. The
// rebuilt menu's lists are empty until the page fills them again.
export function syncTrayLanguage(): Promise<unknown> {
  return invoke('rebuild_tray_menu', { locale: lang.value, activeProvider: activeTool.value }).then(refillTray, () => undefined);
}

// A Chinese interface makes Chinese Claude Code's reply language, once per installation and only
// where the person has set none; the core keeps that it was settled.
export function settleClaudeReplyLanguage(): Promise<unknown> {
  return invoke('apply_claude_reply_language_default', { uiLanguage: lang.value });
}
