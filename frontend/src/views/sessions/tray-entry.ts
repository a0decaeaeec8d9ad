// The tray menu's recent sessions: one with a tab comes to the front; any other is shown in the
// sessions list.
import { showView } from '../../app/registry';
import { listen } from '../../ipc/invoke';
import { terminals } from '../terminals/terminals';
import { selectedKey } from './store';

listen<string>('tray:activate-session', (id) => {
  const tab = terminals.tabs.bySession(id);
  if (tab) {
    showView('terminals');
    terminals.tabs.activate(tab.key);
    return;
  }
  selectedKey.value = `app:${id}`;
  showView('sessions');
});
