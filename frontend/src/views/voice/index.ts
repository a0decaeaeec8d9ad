import { listen } from '../../ipc/invoke';
import { showView } from '../../app/registry';
import { addSettingsGroup, settingsGroup } from '../settings/SettingsView';
import { ChatPage } from './ChatPage';
import { HistoryPage } from './HistoryPage';
import './recorder';
import { VoicePage } from './VoicePage';

addSettingsGroup({ id: 'voice', title: 'settings.group.voice', page: VoicePage }, 'data');
addSettingsGroup({ id: 'voiceHistory', title: 'settings.group.voiceHistory', page: HistoryPage }, 'data');
addSettingsGroup({ id: 'voiceChat', title: 'settings.group.voiceChat', page: ChatPage }, 'data');

// The history shortcut of the desktop opens the history page.
listen('voice:open-history', () => {
  settingsGroup.value = 'voiceHistory';
  showView('settings');
});
