// Light and dark themes through CSS variables: the system's choice unless Settings fixes one.
import { effect, signal } from '@preact/signals';

export type ThemeChoice = 'system' | 'light' | 'dark';
const KEY = 'tarnlex.theme';

export const themeChoice = signal<ThemeChoice>((localStorage.getItem(KEY) as ThemeChoice) || 'system');

export function setTheme(choice: ThemeChoice): void {
  themeChoice.value = choice;
  localStorage.setItem(KEY, choice);
}

effect(() => {
  const c = themeChoice.value;
  if (c === 'system') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = c;
});
