// The desktop pet's page, in its own window: only the pet, none of the workbench's views.
import './views/pet/pet.css';

import { render } from 'preact';

import { events } from './ipc/invoke';
import { PetWindow } from './views/pet/PetWindow';

window.__TARNLEX_EVENT__ = (event, payload) => events.receive(event, payload, (e) => console.error(e));
render(<PetWindow />, document.getElementById('pet')!);
