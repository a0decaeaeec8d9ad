// The desktop pet while it rests for want of room: a button in the status bar brings it back.
import { report } from '../../app/toasts';
import { t } from '../../i18n';
import { petResting, syncPetWindow } from './store';

export function RestingButton() {
  if (!petResting.value) return null;
  return (
    <button class="pet-resting" aria-label={t('pet.resting.show')} title={t('pet.resting.why')} onClick={() => void syncPetWindow(true).catch(report)}>
      🐾
    </button>
  );
}
