// The stack of visible messages (app/toasts.ts); errors stay until dismissed.
import { dismiss, toasts } from '../app/toasts';
import { t } from '../i18n';

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((m) => (
        <div key={m.id} class={`toast ${m.kind}`} role={m.kind === 'error' ? 'alert' : 'status'}>
          <span class="text">{m.text}</span>
          <button class="dismiss" aria-label={t('common.dismiss')} onClick={() => dismiss(m.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
