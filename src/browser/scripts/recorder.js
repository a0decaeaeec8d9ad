(function () {
  if (window.__tarnlexRecHooked) return;
  window.__tarnlexRecHooked = true;
  var esc = function (s) { return (window.CSS && CSS.escape) ? CSS.escape(s) : s; };
  var send = function (rec) { try { __tarnlexRec(JSON.stringify(rec)); } catch (e) {} };
  var unstable = function (c) {
    return !c || /^(astro-|css-|jsx-|sc-|emotion-|ant-motion)/.test(c) || /^[a-z]?[0-9a-f]{6,}$/i.test(c) ||
      /_[a-z0-9]{5,}$/i.test(c) || (/[0-9]/.test(c) && c.length >= 8);
  };
  var stableClass = function (el) {
    if (typeof el.className !== 'string') return null;
    var list = el.className.trim().split(/\s+/);
    for (var i = 0; i < list.length; i++) if (!unstable(list[i])) return list[i];
    return null;
  };
  var selectorOf = function (el) {
    if (!el || el.nodeType !== 1) return '';
    var tag = el.tagName.toLowerCase();
    if (el.id && el.id.indexOf('__tarnlex') !== 0) return '#' + esc(el.id);
    var attrs = ['data-testid', 'data-test', 'data-cy', 'data-qa'];
    for (var i = 0; i < attrs.length; i++) {
      var v = el.getAttribute(attrs[i]);
      if (v) return '[' + attrs[i] + '="' + v + '"]';
    }
    if (tag === 'a' && el.getAttribute('href')) {
      try {
        var path = new URL(el.href, location.href).pathname;
        if (path && path !== '/') return 'a[href$="' + path + '"]';
      } catch (e) {}
    }
    var name = el.getAttribute('name');
    if (name) return tag + '[name="' + name + '"]';
    var aria = el.getAttribute('aria-label');
    if (aria) return tag + '[aria-label="' + aria + '"]';
    var cls = stableClass(el);
    if (cls) return tag + '.' + esc(cls);
    return tag;
  };
  var ownInterface = function (el) {
    for (var n = el; n && n.nodeType === 1; n = n.parentElement) {
      if (n.id && n.id.indexOf('__tarnlex') === 0) return true;
    }
    return false;
  };
  // Secrets never leave the page: passwords, card fields and one-time codes.
  var secret = function (el) {
    var type = String(el.type || '').toLowerCase();
    var auto = String(el.getAttribute && el.getAttribute('autocomplete') || '').toLowerCase();
    return type === 'password' || auto.indexOf('cc-') === 0 || auto === 'one-time-code';
  };
  send({ type: 'goto', url: location.href });
  document.addEventListener('click', function (e) {
    var t = e.target;
    if (!t || t.nodeType !== 1 || ownInterface(t)) return;
    var text = (t.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 60);
    send({ type: 'click', selector: selectorOf(t), text: text, href: t.tagName === 'A' ? t.getAttribute('href') : null });
  }, true);
  document.addEventListener('change', function (e) {
    var t = e.target;
    if (!t || t.nodeType !== 1 || ownInterface(t)) return;
    var value = ('value' in t) ? String(t.value) : '';
    send({ type: 'input', selector: selectorOf(t), value: secret(t) ? '***' : value });
  }, true);
})();
