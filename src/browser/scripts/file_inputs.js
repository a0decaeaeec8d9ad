(function () {
  var out = [], index = 0;
  var visible = function (el) {
    try {
      var cs = getComputedStyle(el), r = el.getBoundingClientRect();
      if (cs.display === 'none' || cs.visibility === 'hidden' || parseFloat(cs.opacity || '1') === 0) return false;
      if (r.width === 0 && r.height === 0) return false;
    } catch (e) {}
    return true;
  };
  var collect = function (root, frame) {
    if (out.length >= 40) return;
    try {
      var inputs = root.querySelectorAll('input[type=file]');
      for (var i = 0; i < inputs.length; i++) {
        if (out.length >= 40) return;
        var el = inputs[i], selector = null;
        if (frame === null && el.id) {
          selector = '#' + ((window.CSS && CSS.escape) ? CSS.escape(el.id) : el.id);
        } else {
          try { el.setAttribute('data-tarnlex-fileinput', String(index)); selector = 'input[data-tarnlex-fileinput="' + index + '"]'; } catch (e) { selector = null; }
        }
        out.push({ index: index, selector: selector, id: el.id || null, name: el.getAttribute('name') || null,
          accept: el.getAttribute('accept') || null, multiple: !!el.multiple, disabled: !!el.disabled, visible: visible(el), frame: frame });
        index++;
      }
    } catch (e) { return; }
    var all = root.querySelectorAll('*');
    for (var j = 0; j < all.length && j < 4000; j++) if (all[j].shadowRoot) collect(all[j].shadowRoot, frame);
  };
  collect(document, null);
  var frames = document.querySelectorAll('iframe');
  for (var k = 0; k < frames.length; k++) {
    var doc = null;
    try { doc = frames[k].contentDocument; } catch (e) { doc = null; }
    if (doc) collect(doc, 'iframe#' + (frames[k].id || k));
  }
  return { count: out.length, inputs: out };
})()
