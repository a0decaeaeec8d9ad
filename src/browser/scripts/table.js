(function (selector) {
  var t = document.querySelector(selector === null ? 'table' : selector);
  if (!t) return null;
  var norm = function (e) { return (e.textContent || '').replace(/\s+/g, ' ').trim(); };
  var headers = Array.prototype.map.call(t.querySelectorAll('thead th,thead td'), norm);
  var rows = [];
  Array.prototype.forEach.call(t.querySelectorAll('tr'), function (tr) {
    if (tr.closest('thead')) return;
    var cells = Array.prototype.map.call(tr.querySelectorAll('td,th'), norm);
    if (cells.length) rows.push(cells);
  });
  if (!headers.length && rows.length > 1) headers = rows.shift();
  var objects = [];
  if (headers.length) {
    objects = rows.map(function (r) {
      var o = {};
      headers.forEach(function (h, i) { o[h ? h : 'col' + i] = r[i]; });
      return o;
    });
  }
  return { headers: headers, rows: rows, objects: objects };
})
