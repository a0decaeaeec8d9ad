// The pointer's shape the page asks for at (x, y) on the tab's surface, by its CSS name: the
// computed cursor of the element there (a cursor picture's fallback keyword when it names
// pictures), else the text beam over a text field or over text, else "" for the default arrow.
// A device frame is drawn shrunk by `fit`, and a zoomed page's visual viewport lies over its
// layout at its own scale: the surface's point is the page's once both are undone.
(function (x, y, fit) {
  var v = window.visualViewport;
  x /= fit;
  y /= fit;
  if (v) {
    x = v.offsetLeft + x / v.scale;
    y = v.offsetTop + y / v.scale;
  }
  var el = document.elementFromPoint(x, y);
  if (!el) return '';
  var css = getComputedStyle(el).cursor || '';
  if (css.indexOf('url(') >= 0) css = css.split(',').pop().trim();
  if (css && css !== 'auto') return css;
  var field = el.closest('textarea, input, [contenteditable=""], [contenteditable="true"]');
  if (field) return field.tagName !== 'INPUT' || /^(text|search|email|url|tel|password|number|)$/.test(field.type) ? 'text' : '';
  // The nearest text is not enough: the point must lie on its laid-out lines.
  var at = document.caretRangeFromPoint ? document.caretRangeFromPoint(x, y) : null;
  if (!at || at.startContainer.nodeType !== 3 || !at.startContainer.textContent.trim()) return '';
  var lines = document.createRange();
  lines.selectNodeContents(at.startContainer);
  var boxes = lines.getClientRects();
  for (var i = 0; i < boxes.length; i++) {
    var b = boxes[i];
    if (x >= b.left && x <= b.right && y >= b.top && y <= b.bottom) return 'text';
  }
  return '';
})
