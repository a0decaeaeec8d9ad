// The views of the activity bar and the actions of the palette. A view registers itself once
// (views/index.ts imports every view); its actions appear in the palette under its name.
import { signal } from '@preact/signals';
import type { ComponentType } from 'preact';

import type { MessageKey, Vars } from '../i18n';

export interface ViewDef {
  id: string;
  title: MessageKey;
  icon: string;          // one symbol, drawn in the packed symbol font
  order: number;
  side?: ComponentType;  // the side panel, when the view has one
  main: ComponentType;
  // Called each time the view is shown (load or refresh its store).
  onShow?: () => void;
}

export interface ActionDef {
  id: string;
  title: MessageKey;
  titleVars?: Vars;
  keys?: string;         // shown beside it, e.g. "Ctrl+Shift+T"
  run: () => void | Promise<void>;
}

export const views = signal<ViewDef[]>([]);
// What views show in the status bar after the instance and the version, by order.
export const statusItems = signal<{ order: number; item: ComponentType }[]>([]);
// Parts of a view drawn over every view whatever is shown (a prompt an event opens).
export const layers = signal<ComponentType[]>([]);
export const actions = signal<ActionDef[]>([]);
export const activeView = signal<string>('terminals');
// Views shown at least once stay mounted, so a terminal or a scroll position survives a switch.
export const visited = signal<ReadonlySet<string>>(new Set(['terminals']));

export function registerView(v: ViewDef): void {
  views.value = [...views.value.filter((x) => x.id !== v.id), v].sort((a, b) => a.order - b.order);
}

export function registerStatusItem(order: number, item: ComponentType): void {
  statusItems.value = [...statusItems.value, { order, item }].sort((a, b) => a.order - b.order);
}

export function registerLayer(c: ComponentType): void {
  layers.value = [...layers.value, c];
}

export function registerActions(...list: ActionDef[]): void {
  const ids = new Set(list.map((a) => a.id));
  actions.value = [...actions.value.filter((a) => !ids.has(a.id)), ...list];
}

export function showView(id: string): void {
  const v = views.value.find((x) => x.id === id);
  if (!v) return;
  activeView.value = id;
  if (!visited.value.has(id)) visited.value = new Set([...visited.value, id]);
  v.onShow?.();
}
