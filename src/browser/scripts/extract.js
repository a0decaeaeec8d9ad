(function (configText) {
  var cfg = JSON.parse(configText);
  var norm = function (e) { return (e.textContent || '').replace(/\s+/g, ' ').trim(); };
  var row = function (root) {
    var out = {};
    cfg.fields.forEach(function (f) {
      var el = root.querySelector(f.selector);
      out[f.name] = !el ? null : (f.attr ? el.getAttribute(f.attr) : norm(el));
    });
    return out;
  };
  if (typeof cfg.container === 'string' && cfg.container) {
    var all = Array.prototype.slice.call(document.querySelectorAll(cfg.container));
    if (cfg.limit) all = all.slice(0, cfg.limit);
    return all.map(row);
  }
  return row(document);
})
