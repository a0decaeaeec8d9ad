// The desktop pet: its settings page, a palette action, its chat answered here, and its window
// opened at start when enabled.
import { registerActions } from '../../app/registry';
import { report } from '../../app/toasts';
import { listen } from '../../ipc/invoke';
import { addSettingsGroup } from '../settings/SettingsView';
import { wirePetChat } from './chat';
import { PetSettings } from './PetSettings';
import { loadPet, reloadConfig, syncPetWindow, tellPetWindow, togglePet } from './store';

addSettingsGroup({ id: 'pet', title: 'settings.group.pet', page: PetSettings }, 'data');
registerActions(
  { id: 'pet.toggle', title: 'pet.toggle', run: togglePet },
  { id: 'pet.chat', title: 'pet.chat.open', run: () => tellPetWindow('pet:open-chat') },
  { id: 'pet.pomodoro', title: 'pet.pomodoro.toggle', run: () => tellPetWindow('pet:pomodoro') },
);
wirePetChat();
// The pet's window saved members of its own (closeness, the day's pomodoros, a worn accessory).
listen('pet:saved', () => void reloadConfig().catch(report));
loadPet()
  .then(syncPetWindow)
  .catch(report);
