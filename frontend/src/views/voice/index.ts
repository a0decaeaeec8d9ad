import { listen } from '../../ipc/invoke';
import { showView } from '../../app/registry';
import { addSettingsGroup, settingsGroup } from '../settings/SettingsView';
import { lazyComponent } from '../../kit/lazy';
import './recorder';

addSettingsGroup({ id: 'voice', title: 'settings.group.voice', page: lazyComponent(() => import('./VoicePage').then((m) => m.VoicePage)) }, 'data');
addSettingsGroup({ id: 'voiceHistory', title: 'settings.group.voiceHistory', page: lazyComponent(() => import('./HistoryPage').then((m) => m.HistoryPage)) }, 'data');
addSettingsGroup({ id: 'voiceChat', title: 'settings.group.voiceChat', page: lazyComponent(() => import('./ChatPage').then((m) => m.ChatPage)) }, 'data');

// The history shortcut of the desktop opens the history page.
listen('voice:open-history', () => {
  settingsGroup.value = 'voiceHistory';
  showView('settings');
});
