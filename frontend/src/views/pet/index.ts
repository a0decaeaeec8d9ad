// The desktop pet: its settings page, a palette action, its chat answered here, and its window
// opened at start when enabled.
import { registerActions, registerStatusItem } from '../../app/registry';
import { report, toast } from '../../app/toasts';
import { t } from '../../i18n';
import { listen } from '../../ipc/invoke';
import { firstStartSettled } from '../agents/first-start';
import { addSettingsGroup } from '../settings/SettingsView';
import { wirePetChat } from './chat';
import { lazyComponent } from '../../kit/lazy';
import { PET_PAGE_ERROR } from './model';
import { RestingButton } from './RestingButton';
import { loadPet, reloadConfig, syncPetWindow, tellPetWindow, togglePet } from './store';

addSettingsGroup({ id: 'pet', title: 'settings.group.pet', page: lazyComponent(() => import('./PetSettings').then((m) => m.PetSettings)) }, 'data');
registerActions(
  { id: 'pet.toggle', title: 'pet.toggle', run: togglePet },
  { id: 'pet.chat', title: 'pet.chat.open', run: () => tellPetWindow('pet:open-chat') },
  { id: 'pet.pomodoro', title: 'pet.pomodoro.toggle', run: () => tellPetWindow('pet:pomodoro') },
);
wirePetChat();
registerStatusItem(30, RestingButton);
// The pet's window saved members of its own (closeness, the day's pomodoros, a worn accessory).
listen('pet:saved', () => void reloadConfig().catch(report));
listen<{ text: string }>(PET_PAGE_ERROR, (p) => typeof p?.text === 'string' && toast(t('pet.windowError', { error: p.text }), 'error'));
// Never over a question of ours: the pet comes once the first-start question is answered.
Promise.all([loadPet(), firstStartSettled])
  .then(() => syncPetWindow())
  .catch(report);
