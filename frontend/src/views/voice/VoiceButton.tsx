// The workbench's voice button: hold to talk, release to have the speech recognised and typed
// into the active terminal. A recording mark shows while the microphone is open.
import { t } from '../../i18n';
import { busy, recording, start, stop } from './recorder';

export function VoiceButton() {
  const live = recording.value !== null;
  return (
    <button
      class={live ? 'voice-button recording' : 'voice-button'}
      aria-label={t('voice.button')}
      aria-pressed={live}
      title={t('voice.buttonHint')}
      disabled={busy.value}
      onPointerDown={() => void start('normal', 'terminal')}
      onPointerUp={() => void stop()}
      onPointerLeave={() => live && void stop()}
      onKeyDown={(e) => (e.key === ' ' || e.key === 'Enter') && !e.repeat && void start('normal', 'terminal')}
      onKeyUp={(e) => (e.key === ' ' || e.key === 'Enter') && void stop()}
    >
      {live ? `● ${t('voice.recording')}` : busy.value ? t('voice.recognising') : `🎤 ${t('voice.short')}`}
    </button>
  );
}
