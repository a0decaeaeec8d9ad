// A key typed into a field changes what the field holds, rarely the field's size. Left to itself
// the engine still lays the page out from the top after each key, and every flex row and column
// the field sits in lays out and repaints its other children with it: a key in a view with a long
// list beside the field cost twice what it costs in a field alone. While a field has the focus, its
// box is held at the size it is drawn (size and layout containment with that size as its intrinsic
// one), so each key lays out and paints the field alone; the focus leaving, or what holds the field
// changing size, lets it go. Width and height the page sets still apply as before: only the size
// taken from the contents is held.
// One-line inputs are held here; a code editor holds its own box, again whenever its lines grow.
// Text areas are left as they are: their scroll bar comes and goes with the text.

const ONE_LINE_TYPES = new Set(['text', 'search', 'url', 'email', 'password', 'tel', 'number']);

// Holds the element at the size it is drawn now, where that moves nothing: false when it is not
// drawn (hidden, or not in a shown view) or drawn scaled (a dialog opening), where there is no size
// to take, and where holding it would move it or what holds it.
export function holdSize(el: HTMLElement): boolean {
  const box = el.getBoundingClientRect();
  const around = el.parentElement?.getBoundingClientRect();
  if (box.width === 0 || box.height === 0 || Math.abs(box.width - el.offsetWidth) > 1 || Math.abs(box.height - el.offsetHeight) > 1) return false;
  const s = getComputedStyle(el);
  const px = (v: string) => parseFloat(v) || 0;
  const width = box.width - px(s.paddingLeft) - px(s.paddingRight) - px(s.borderLeftWidth) - px(s.borderRightWidth);
  const height = box.height - px(s.paddingTop) - px(s.paddingBottom) - px(s.borderTopWidth) - px(s.borderBottomWidth);
  el.style.setProperty('contain-intrinsic-size', `${width}px ${height}px`);
  el.style.setProperty('contain', 'size layout');
  // Where holding moves anything after all (an input of a percentage width in a table's column,
  // whose width its intrinsic one would then widen; an input on a line of text, whose baseline the
  // containment may change), it is left as it was.
  if (same(el.getBoundingClientRect(), box) && same(el.parentElement?.getBoundingClientRect(), around)) {
    letGoWhenResized(el);
    return true;
  }
  releaseSize(el);
  return false;
}

// Watches what holds each held element: once that box changes size (the window or a panel resized
// while the element has the focus), the element is let go, so it follows its box again as unheld.
const watching = new WeakMap<HTMLElement, ResizeObserver>();

function letGoWhenResized(el: HTMLElement): void {
  const parent = el.parentElement;
  if (!parent) return;
  const first = parent.getBoundingClientRect();
  const observer = new ResizeObserver(() => {
    const now = parent.getBoundingClientRect();
    if (Math.abs(now.width - first.width) >= 0.01 || Math.abs(now.height - first.height) >= 0.01) releaseSize(el);
  });
  watching.get(el)?.disconnect();
  watching.set(el, observer);
  observer.observe(parent);
}

function same(a: DOMRect | undefined, b: DOMRect | undefined): boolean {
  if (!a || !b) return a === b;
  return [a.x - b.x, a.y - b.y, a.width - b.width, a.height - b.height].every((d) => Math.abs(d) < 0.01);
}

export function releaseSize(el: HTMLElement): void {
  watching.get(el)?.disconnect();
  watching.delete(el);
  el.style.removeProperty('contain');
  el.style.removeProperty('contain-intrinsic-size');
}

// The input held now: one the page took away while it had the focus gets no focusout.
let held: HTMLInputElement | null = null;

function release(): void {
  if (held) releaseSize(held);
  held = null;
}

export function holdTypedFields(doc: Document = document): void {
  doc.addEventListener('focusin', (e) => {
    release();
    const field = e.target;
    if (field instanceof HTMLInputElement && ONE_LINE_TYPES.has(field.type) && holdSize(field)) held = field;
  });
  doc.addEventListener('focusout', (e) => {
    if (e.target === held) release();
  });
}
