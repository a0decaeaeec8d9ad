// The stack of visible messages (app/toasts.ts): each goes by itself, or with its dismiss button.
import { dismiss, hold, release, toasts } from '../app/toasts';
import { t } from '../i18n';

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((m) => (
        <div key={m.id} class={`toast ${m.kind}`} role={m.kind === 'error' ? 'alert' : 'status'} onMouseEnter={() => hold(m.id)} onMouseLeave={() => release(m.id)}>
          <span class="text">{m.text}</span>
          {m.count > 1 && (
            <span class="count" aria-label={t('toast.repeated', { n: m.count })}>
              ×{m.count}
            </span>
          )}
          <button class="dismiss" aria-label={t('common.dismiss')} onClick={() => dismiss(m.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
