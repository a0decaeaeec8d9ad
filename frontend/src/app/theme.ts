// Light and dark themes through CSS variables: the system's choice unless Settings fixes one.
import { effect } from '@preact/signals';

import { persistedSignal } from '../kit/persisted';

export type ThemeChoice = 'system' | 'light' | 'dark';
const KEY = 'tarnlex.theme';

export const themeChoice = persistedSignal<ThemeChoice>(KEY, 'system');

export function setTheme(choice: ThemeChoice): void {
  themeChoice.value = choice;
}

effect(() => {
  const c = themeChoice.value;
  if (c === 'system') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = c;
});
