// The pickers a headless browser draws nowhere the tab's picture shows, drawn in the page's own
// layer: a one-line <select>'s list, a colour field's swatches and a date field's month (its
// calendar button, the right end of the field; the rest of the field keeps taking typed digits).
// Each opens under its field (above when there is no room); what is picked is set as a person's
// choice (input and change events); Escape, a press elsewhere, a scroll or the page losing focus
// close it. Keys on a focused field keep their own behaviour.
(function () {
  if (window.__tarnlexPopups) return;
  window.__tarnlexPopups = true;
  var open = null;
  function close() {
    if (!open) return;
    open.host.remove();
    open = null;
  }
  function choose(select, index) {
    close();
    if (select.selectedIndex === index) return;
    select.selectedIndex = index;
    select.dispatchEvent(new Event('input', { bubbles: true }));
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }
  function set(field, value) {
    close();
    if (field.value === value) return;
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
  }
  // An empty popup under (or above) the field, in a shadow root of its own.
  function popup(field, role) {
    close();
    var host = document.createElement('div');
    host.id = '__tarnlex_popup';
    var root = host.attachShadow({ mode: 'open' });
    var box = document.createElement('div');
    box.setAttribute('role', role);
    box.style.cssText = 'position:fixed;z-index:2147483647;background:#fff;color:#000;border:1px solid #888;' +
      'box-shadow:0 2px 8px rgba(0,0,0,.3);font:13px sans-serif;padding:4px;box-sizing:border-box';
    root.appendChild(box);
    document.documentElement.appendChild(host);
    open = { host: host, select: field, box: box };
    return box;
  }
  function place(field, box) {
    var r = field.getBoundingClientRect();
    box.style.left = Math.max(0, Math.min(r.left, innerWidth - box.offsetWidth)) + 'px';
    var below = innerHeight - r.bottom, height = box.offsetHeight;
    box.style.top = (height <= below || below >= r.top ? r.bottom : Math.max(0, r.top - height)) + 'px';
  }
  function cell(text, onPick, css) {
    var c = document.createElement('div');
    c.textContent = text;
    c.style.cssText = 'cursor:default;text-align:center;' + (css || '');
    if (onPick) c.addEventListener('mousedown', function (e) { e.preventDefault(); e.stopPropagation(); onPick(); });
    return c;
  }
  var SWATCHES = ['#000000', '#434343', '#666666', '#999999', '#cccccc', '#efefef', '#f3f3f3', '#ffffff',
    '#980000', '#ff0000', '#ff9900', '#ffff00', '#00ff00', '#00ffff', '#4a86e8', '#0000ff', '#9900ff', '#ff00ff',
    '#e6b8af', '#f4cccc', '#fce5cd', '#fff2cc', '#d9ead3', '#d0e0e3', '#c9daf8', '#cfe2f3', '#d9d2e9', '#ead1dc',
    '#cc4125', '#e06666', '#f6b26b', '#ffd966', '#93c47d', '#76a5af', '#6d9eeb', '#6fa8dc', '#8e7cc3', '#c27ba0'];
  function showColours(field) {
    var box = popup(field, 'listbox');
    box.style.display = 'grid';
    box.style.gridTemplateColumns = 'repeat(10, 20px)';
    box.style.gap = '3px';
    SWATCHES.forEach(function (colour) {
      var c = cell('', function () { set(field, colour); }, 'width:20px;height:20px;border:1px solid #888;background:' + colour +
        (colour === field.value.toLowerCase() ? ';outline:2px solid #1967d2' : ''));
      c.setAttribute('role', 'option');
      c.dataset.value = colour;
      box.appendChild(c);
    });
    place(field, box);
  }
  var pad = function (n) { return (n < 10 ? '0' : '') + n; };
  function showMonth(field, year, month) {
    var box = popup(field, 'grid');
    box.style.display = 'grid';
    box.style.gridTemplateColumns = 'repeat(7, 26px)';
    box.style.gap = '2px';
    var head = function (text, dy) { return cell(text, dy === 0 ? null : function () {
      var m = month + dy; showMonth(field, year + Math.floor(m / 12), ((m % 12) + 12) % 12); }, 'font-weight:bold'); };
    box.appendChild(head('‹', -1));
    var title = head(year + '-' + pad(month + 1), 0);
    title.style.gridColumn = 'span 5';
    box.appendChild(title);
    box.appendChild(head('›', 1));
    ['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su'].forEach(function (d) { box.appendChild(cell(d, null, 'color:#666')); });
    var first = (new Date(Date.UTC(year, month, 1)).getUTCDay() + 6) % 7;
    for (var i = 0; i < first; i++) box.appendChild(cell(''));
    var days = new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
    for (var d = 1; d <= days; d++) {
      (function (value) {
        var out = (field.min && value < field.min) || (field.max && value > field.max);
        var c = cell(String(+value.slice(8)), out ? null : function () { set(field, value); },
          (out ? 'color:#bbb;' : '') + (value === field.value ? 'background:#1967d2;color:#fff;' : ''));
        c.setAttribute('role', 'gridcell');
        c.dataset.value = value;
        box.appendChild(c);
      })(year + '-' + pad(month + 1) + '-' + pad(d));
    }
    place(field, box);
  }
  function show(select) {
    close();
    var host = document.createElement('div');
    host.id = '__tarnlex_popup';
    var root = host.attachShadow({ mode: 'open' });
    var list = document.createElement('div');
    list.setAttribute('role', 'listbox');
    list.style.cssText = 'position:fixed;z-index:2147483647;background:#fff;color:#000;border:1px solid #888;' +
      'box-shadow:0 2px 8px rgba(0,0,0,.3);font:13px sans-serif;overflow-y:auto;max-height:320px;box-sizing:border-box';
    var r = select.getBoundingClientRect();
    Array.prototype.forEach.call(select.options, function (o, i) {
      if (o.parentElement && o.parentElement.tagName === 'OPTGROUP' && o === o.parentElement.firstElementChild) {
        var group = document.createElement('div');
        group.textContent = o.parentElement.label;
        group.style.cssText = 'padding:3px 6px;font-weight:bold';
        list.appendChild(group);
      }
      var row = document.createElement('div');
      row.setAttribute('role', 'option');
      row.dataset.index = String(i);
      row.textContent = o.label || o.text;
      var inGroup = o.parentElement && o.parentElement.tagName === 'OPTGROUP';
      row.style.cssText = 'padding:3px ' + (inGroup ? '18px' : '6px') + ';white-space:nowrap;cursor:default;' +
        (i === select.selectedIndex ? 'background:#1967d2;color:#fff;' : '') + (o.disabled ? 'color:#999;' : '');
      if (!o.disabled) row.addEventListener('mousedown', function (e) { e.preventDefault(); e.stopPropagation(); choose(select, i); });
      list.appendChild(row);
    });
    root.appendChild(list);
    document.documentElement.appendChild(host);
    list.style.minWidth = r.width + 'px';
    list.style.left = Math.max(0, Math.min(r.left, innerWidth - list.offsetWidth)) + 'px';
    var below = innerHeight - r.bottom, height = list.offsetHeight;
    list.style.top = (height <= below || below >= r.top ? r.bottom : Math.max(0, r.top - height)) + 'px';
    open = { host: host, select: select };
  }
  addEventListener('mousedown', function (e) {
    if (open && e.composedPath().indexOf(open.host) >= 0) return;
    var field = e.target && e.target.closest ? e.target.closest('select, input[type=color], input[type=date]') : null;
    var wasOpen = open && open.select === field;
    close();
    if (!field || field.disabled || field.readOnly || e.button !== 0 || wasOpen) return;
    if (field.tagName === 'SELECT') {
      if (field.multiple || field.size > 1) return;
      e.preventDefault();
      field.focus();
      show(field);
    } else if (field.type === 'color') {
      e.preventDefault();
      field.focus();
      showColours(field);
    } else if (e.clientX >= field.getBoundingClientRect().right - 24) {
      e.preventDefault();
      field.focus();
      var at = /^(\d{4})-(\d{2})/.exec(field.value) || /^(\d{4})-(\d{2})/.exec(new Date().toISOString());
      showMonth(field, +at[1], +at[2] - 1);
    }
  }, true);
  addEventListener('keydown', function (e) { if (open && e.key === 'Escape') { e.preventDefault(); close(); } }, true);
  addEventListener('scroll', function (e) { if (open && !(e.target === open.host || open.host.contains(e.target))) close(); }, true);
  addEventListener('blur', close);
})()
