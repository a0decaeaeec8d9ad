// Elements found in the page by ARIA role and accessible name.

// Runs in the page: elements by ARIA role (explicit, or implied by the tag) and accessible name
// (aria-label, aria-labelledby, the wrapping or pointing label, else the text), visible ones only.
export const ROLE_QUERY = `
const implied = (el) => {
  const tag = el.tagName.toLowerCase();
  const type = (el.getAttribute('type') || 'text').toLowerCase();
  if (tag === 'button') return 'button';
  if (tag === 'a' && el.hasAttribute('href')) return 'link';
  if (tag === 'input') return type === 'checkbox' ? 'checkbox' : type === 'radio' ? 'radio' : type === 'search' ? 'searchbox' : 'textbox';
  if (tag === 'textarea') return 'textbox';
  if (tag === 'select') return 'combobox';
  if (tag === 'li') return 'listitem';
  if (tag === 'ul' || tag === 'ol') return 'list';
  if (tag === 'dialog') return 'dialog';
  if (tag === 'tr') return 'row';
  if (tag === 'table') return 'table';
  if (tag === 'nav') return 'navigation';
  if (tag === 'section' && (el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby'))) return 'region';
  if (tag === 'form' && (el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby'))) return 'form';
  if (tag === 'progress') return 'progressbar';
  return '';
};
const nameOf = (el) => {
  const label = el.getAttribute('aria-label');
  if (label) return label.trim();
  const by = el.getAttribute('aria-labelledby');
  if (by) return by.split(/\\s+/).map((id) => document.getElementById(id)?.textContent || '').join(' ').trim();
  if (el.id) { const l = document.querySelector('label[for="' + el.id + '"]'); if (l) return l.textContent.trim(); }
  const wrap = el.closest('label');
  if (wrap && wrap !== el && /^(input|select|textarea)$/i.test(el.tagName)) {
    const own = wrap.querySelector('.label');
    return (own ? own.textContent : wrap.textContent).trim();
  }
  return (el.textContent || el.getAttribute('title') || '').trim();
};
const visible = (el) => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length);
const matches = (el, role, name) => {
  if ((el.getAttribute('role') || implied(el)) !== role || !visible(el)) return false;
  const n = nameOf(el);
  return typeof name === 'string' ? n === name : new RegExp(name.re).test(n);
};
const find = (role, name, within) => {
  let root = document;
  if (within) { root = Array.from(document.querySelectorAll('*')).find((el) => matches(el, within.role, within.name)); if (!root) return null; }
  return Array.from(root.querySelectorAll('*')).find((el) => matches(el, role, name)) || null;
};`;
