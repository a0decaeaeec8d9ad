(function () {
  var norm = function (s) { return (s || '').replace(/\s+/g, ' ').trim(); };
  var cut = function (s) { return norm(s).slice(0, 80); };
  var cap = function (sel, f) { return Array.prototype.slice.call(document.querySelectorAll(sel), 0, 40).map(f); };
  var opt = function (v) { return v ? v : undefined; };
  var headings = cap('h1,h2,h3', function (e) { return { tag: e.tagName.toLowerCase(), text: cut(e.textContent) }; });
  var links = cap('a[href]', function (e) { return { text: cut(e.textContent), href: e.href }; });
  var buttons = cap('button,[role=button],input[type=submit],input[type=button]', function (e) {
    var t = cut(e.textContent);
    return { text: t ? t : cut(e.value), id: opt(e.id) };
  });
  var inputs = cap('input:not([type=hidden]),textarea,select', function (e) {
    return { type: e.type ? e.type : e.tagName.toLowerCase(), name: opt(e.name), placeholder: opt(e.placeholder), id: opt(e.id) };
  });
  var vw = window.innerWidth, vh = window.innerHeight;
  var all = document.getElementsByTagName('*');
  var clickables = [];
  for (var i = 0; i < all.length && i < 5000 && clickables.length < 60; i++) {
    var el = all[i], tag = el.tagName.toLowerCase();
    if (tag === 'script' || tag === 'style' || tag === 'noscript') continue;
    var text = norm(el.textContent);
    if (!text || text.length > 40) continue;
    var deeper = false;
    for (var c = el.firstElementChild; c; c = c.nextElementSibling) {
      if (norm(c.textContent) === text) { deeper = true; break; }
    }
    if (deeper) continue;
    var r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) continue;
    clickables.push({
      tag: tag, text: text, x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
      inViewport: r.top < vh && r.bottom > 0 && r.left < vw && r.right > 0
    });
  }
  return { title: document.title, url: location.href, headings: headings, links: links, buttons: buttons, inputs: inputs, clickables: clickables };
})()
