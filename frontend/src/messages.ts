// Visible messages: every refusal of the core and every page error ends here, never only in a log.
import { byId, h } from './dom';

const MAX_SHOWN = 6;

export function showMessage(text: string, kind: 'error' | 'info' = 'error'): void {
  const list = byId('messages');
  const item = h(
    'div',
    { class: `message ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('span', { class: 'text' }, text),
    h('button', { class: 'dismiss', title: '关闭', onclick: () => item.remove() }, '×'),
  );
  list.append(item);
  while (list.children.length > MAX_SHOWN) list.firstElementChild?.remove();
  if (kind === 'info') setTimeout(() => item.remove(), 6000);
}
