// The desktop pet's page, in its own window: only the pet, none of the workbench's views.
// Errors are caught from the first module on.
import { showPageErrors } from './app/page-errors';
import './views/pet/pet.css';

import { render } from 'preact';

import { errorText } from './app/toasts';
import { events, invokeWindow } from './ipc/invoke';
import { PET_PAGE_ERROR } from './views/pet/model';
import { PetWindow } from './views/pet/PetWindow';

// The pet's window has no room for messages: its script errors are shown in the main window's.
showPageErrors((e) => {
  const text = e.kind === 'error' ? e.message : errorText(e.reason);
  void invokeWindow('plugin:event|emit', { event: PET_PAGE_ERROR, payload: { text } }).catch((err) => console.error(err));
});
window.__TARNLEX_EVENT__ = (event, payload) => events.receive(event, payload, (e) => console.error(e));
render(<PetWindow />, document.getElementById('pet')!);
