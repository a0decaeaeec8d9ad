// The areas of the application down the left edge; the active one is marked.
import { t } from '../i18n';
import { activeView, showView, views } from './registry';

export function ActivityBar() {
  return (
    <nav class="activitybar" aria-label={t('shell.areas')} role="tablist" aria-orientation="vertical">
      {views.value.map((v) => (
        <button
          key={v.id}
          role="tab"
          aria-selected={activeView.value === v.id}
          aria-label={t(v.title)}
          title={t(v.title)}
          class={activeView.value === v.id ? 'active' : ''}
          onClick={() => showView(v.id)}
        >
          <span aria-hidden="true">{v.icon}</span>
        </button>
      ))}
    </nav>
  );
}
