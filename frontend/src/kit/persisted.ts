// Values the page keeps across reloads in its local storage: a text signal written back on every
// change, and JSON values read with a check of their shape (an entry written by an older page,
// or by hand, reads as nothing rather than as a wrong value).
import { effect, signal, type Signal } from '@preact/signals';

// The stored text when `accept` takes it (by default any text but the empty one), else
// `fallback`; from then on each value the signal takes is stored.
export function persistedSignal<T extends string>(key: string, fallback: T, accept: (stored: string) => stored is T = (s): s is T => s !== ''): Signal<T> {
  const stored = localStorage.getItem(key);
  const value = signal<T>(stored !== null && accept(stored) ? stored : fallback);
  effect(() => localStorage.setItem(key, value.value));
  return value;
}

// The stored JSON value when there is one of the accepted shape, else null.
export function loadJson<T>(key: string, accept: (value: unknown) => value is T): T | null {
  const text = localStorage.getItem(key);
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return accept(value) ? value : null;
  } catch {
    // Not JSON: nothing usable was stored.
    return null;
  }
}

// Stores the value as JSON; null removes the entry.
export function saveJson(key: string, value: unknown): void {
  if (value === null) localStorage.removeItem(key);
  else localStorage.setItem(key, JSON.stringify(value));
}

// A plain object (not an array or null), for the shape checks.
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
