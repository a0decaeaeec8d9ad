(function (listText) {
  var norm = function (e) { return (e.textContent || '').replace(/\s+/g, ' ').trim(); };
  return JSON.parse(listText).map(function (a) {
    var r = { type: a.type, selector: a.selector ? a.selector : null, expected: a.expected, pass: false };
    try {
      var el;
      switch (a.type) {
        case 'exists': r.pass = !!document.querySelector(a.selector); break;
        case 'notExists': r.pass = !document.querySelector(a.selector); break;
        case 'textContains':
        case 'textEquals':
          el = document.querySelector(a.selector);
          r.actual = el ? norm(el) : null;
          r.pass = !!el && (a.type === 'textEquals' ? r.actual === String(a.expected) : r.actual.indexOf(String(a.expected)) >= 0);
          break;
        case 'valueEquals':
          el = document.querySelector(a.selector);
          r.actual = el ? String(el.value) : null;
          r.pass = !!el && r.actual === String(a.expected);
          break;
        case 'urlContains':
          r.actual = location.href;
          r.pass = r.actual.indexOf(String(a.expected)) >= 0;
          break;
        case 'count':
          r.actual = document.querySelectorAll(a.selector).length;
          r.pass = r.actual === Number(a.expected);
          break;
        default: r.error = 'unknown assert type: ' + a.type;
      }
    } catch (e) { r.error = String(e && e.message || e); }
    return r;
  });
})
