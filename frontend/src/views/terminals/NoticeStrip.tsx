// Under the active terminal: the news another area left for it (tab-notices.ts).
import { t } from '../../i18n';
import { dismissTabNotice, tabNotices } from './tab-notices';
import { terminals } from './terminals';

export function NoticeStrip() {
  void terminals.version.value;
  const tab = terminals.tabs.activeTab();
  const text = tab ? tabNotices.value[tab.sessionId] : undefined;
  if (!tab || !text) return null;
  return (
    <div class="usage-strip" role="status" aria-label={t('terminal.notice')}>
      <span>{text}</span>
      <button type="button" onClick={() => dismissTabNotice(tab.sessionId)}>{t('terminal.noticeDismiss')}</button>
    </div>
  );
}
