// Settings → Voice chat: a conversation with the polishing model. The page keeps the turns and
// sends them whole each time; the answer is shown as plain text.
import { useSignal } from '@preact/signals';

import { errorText } from '../../app/toasts';
import { t } from '../../i18n';
import { Empty } from '../../kit/States';
import { chat, chatTurns } from './store';

export function ChatPage() {
  const draft = useSignal('');
  const busy = useSignal(false);
  const failed = useSignal<string | null>(null);
  const send = async () => {
    const text = draft.value.trim();
    if (!text || busy.value) return;
    busy.value = true;
    failed.value = null;
    try {
      await chat(text);
      draft.value = '';
    } catch (e) {
      failed.value = errorText(e);
    } finally {
      busy.value = false;
    }
  };
  const turns = chatTurns.value;
  return (
    <>
      {turns.length === 0 ? (
        <Empty>{t('voice.chat.empty')}</Empty>
      ) : (
        <ol class="voice-chat" aria-label={t('voice.chat.turns')}>
          {turns.map((turn, i) => (
            <li key={i} class={`voice-chat-${turn.role}`} aria-label={t(turn.role === 'user' ? 'voice.chat.you' : 'voice.chat.model')}>
              {turn.content}
            </li>
          ))}
        </ol>
      )}
      <label class="field">
        <span class="label">{t('voice.chat.message')}</span>
        <textarea
          rows={3}
          value={draft.value}
          onInput={(e) => (draft.value = e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
      </label>
      <div class="field-row">
        <button class="primary" disabled={busy.value || !draft.value.trim()} onClick={() => void send()}>
          {busy.value ? t('voice.chat.waiting') : t('voice.chat.send')}
        </button>
        <button disabled={busy.value || turns.length === 0} onClick={() => (chatTurns.value = [])}>
          {t('voice.chat.new')}
        </button>
        {failed.value && (
          <span role="alert" class="error">
            {failed.value}
          </span>
        )}
      </div>
    </>
  );
}
