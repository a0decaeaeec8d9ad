// A <select>'s list, drawn in the page's own layer: a headless browser draws its native popup
// nowhere the tab's picture shows. Pressing a one-line select opens the list under it (above when
// there is no room), the chosen option is set as a person's choice (input and change events), and
// Escape, a press elsewhere, a scroll or the page losing focus close it. Keys on a focused select
// keep their own behaviour.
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
    var select = e.target && e.target.closest ? e.target.closest('select') : null;
    var wasOpen = open && open.select === select;
    close();
    if (!select || select.multiple || select.size > 1 || select.disabled || e.button !== 0 || wasOpen) return;
    e.preventDefault();
    select.focus();
    show(select);
  }, true);
  addEventListener('keydown', function (e) { if (open && e.key === 'Escape') { e.preventDefault(); close(); } }, true);
  addEventListener('scroll', function (e) { if (open && !(e.target === open.host || open.host.contains(e.target))) close(); }, true);
  addEventListener('blur', close);
})()
