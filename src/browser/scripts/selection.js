// The text the user has selected in the page: inside the focused text field (never a password
// field, whose text browsers do not copy), else the document's selection, looking into
// same-origin frames the focus is in.
(function () {
  var doc = document;
  for (;;) {
    var el = doc.activeElement;
    if (el && (el.tagName === 'IFRAME' || el.tagName === 'FRAME')) {
      var inner = null;
      try { inner = el.contentDocument; } catch (e) {}
      if (inner) { doc = inner; continue; }
    }
    if (el && (el.tagName === 'TEXTAREA' || el.tagName === 'INPUT') && typeof el.selectionStart === 'number') {
      if (el.type === 'password') return '';
      return el.value.slice(el.selectionStart, el.selectionEnd);
    }
    var sel = doc.getSelection ? doc.getSelection() : null;
    return sel ? sel.toString() : '';
  }
})()
