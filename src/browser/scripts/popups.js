// The pickers a headless browser draws nowhere the tab's picture shows, drawn in the page's own
// layer: a one-line <select>'s list, a colour field's swatches, and from the button at the right
// end of a date, month, week, time or local date-and-time field its month, year or hours and
// minutes (the rest of the field keeps taking typed digits).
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
  var DAY = 86400000;
  function iso(t) { var d = new Date(t); return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()); }
  // The ISO week ("2026-W11") of a day: the week of its Thursday, counted from the year's first.
  function weekOf(t) {
    var thursday = new Date(t + (3 - (new Date(t).getUTCDay() + 6) % 7) * DAY);
    var year = thursday.getUTCFullYear();
    return year + '-W' + pad(Math.ceil(((thursday - Date.UTC(year, 0, 1)) / DAY + 1) / 7));
  }
  // The Monday of an ISO week: the week of 4 January is the year's first.
  function mondayOf(year, week) {
    var jan4 = Date.UTC(year, 0, 4);
    return jan4 - ((new Date(jan4).getUTCDay() + 6) % 7) * DAY + (week - 1) * 7 * DAY;
  }
  function outside(field, value, length) {
    return (field.min && value < field.min.slice(0, length)) || (field.max && value > field.max.slice(0, length));
  }
  // The field's value replaced in [from, to), the rest kept (a time's seconds, a day's time); an
  // empty value starts from the blank given.
  function splice(field, blank, from, to, text) {
    var v = field.value || blank;
    return v.slice(0, from) + text + v.slice(to);
  }
  function arrow(text, go) { return cell(text, go, 'font-weight:bold'); }
  // A year's months, three to a row.
  function showYear(field, year) {
    var box = popup(field, 'grid');
    box.style.display = 'grid';
    box.style.gridTemplateColumns = 'repeat(3, 48px)';
    box.style.gap = '4px';
    box.appendChild(arrow('‹', function () { showYear(field, year - 1); }));
    box.appendChild(cell(String(year), null, 'font-weight:bold'));
    box.appendChild(arrow('›', function () { showYear(field, year + 1); }));
    ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'].forEach(function (name, m) {
      var value = year + '-' + pad(m + 1), out = outside(field, value, 7);
      var c = cell(name, out ? null : function () { set(field, value); },
        'padding:4px 0;' + (out ? 'color:#bbb;' : '') + (value === field.value ? 'background:#1967d2;color:#fff;' : ''));
      c.setAttribute('role', 'gridcell');
      c.dataset.value = value;
      box.appendChild(c);
    });
    place(field, box);
  }
  // One column of a time: the hours or the minutes, the field's own scrolled into view.
  function timeColumn(field, from, count, step, current, pick, attribute) {
    var column = document.createElement('div');
    column.setAttribute('role', 'listbox');
    column.style.cssText = 'overflow-y:auto;max-height:184px;width:34px;border-left:1px solid #ddd';
    var chosen = null;
    for (var n = 0; n < count; n += step) {
      (function (text) {
        var c = cell(text, function () { pick(text); }, 'padding:2px 0;' + (text === current ? 'background:#1967d2;color:#fff;' : ''));
        c.setAttribute('role', 'option');
        c.dataset[attribute] = text;
        if (text === current) chosen = c;
        column.appendChild(c);
      })(pad(n));
    }
    return { element: column, chosen: chosen };
  }
  // The hours and minutes of a time that starts at `at` in the field's value. Picking an hour
  // keeps the picker open for the minutes; picking the minutes ends it.
  function timeColumns(field, at, blank, reopen) {
    var value = field.value || blank;
    var step = field.step && +field.step >= 60 && +field.step % 60 === 0 ? Math.min(+field.step / 60, 60) : 1;
    var hours = timeColumn(field, 0, 24, 1, field.value ? value.substr(at, 2) : null, function (h) {
      setOpen(field, splice(field, blank, at, at + 2, h), reopen);
    }, 'hour');
    var minutes = timeColumn(field, 0, 60, step, field.value ? value.substr(at + 3, 2) : null, function (m) {
      set(field, splice(field, blank, at + 3, at + 5, m));
    }, 'minute');
    return [hours, minutes];
  }
  function scrollChosen(columns) {
    columns.forEach(function (c) { if (c.chosen) c.element.scrollTop = c.chosen.offsetTop - c.element.offsetTop - 40; });
  }
  // Sets a value and draws the picker again over it, open.
  function setOpen(field, value, reopen) {
    if (field.value !== value) {
      field.value = value;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.dispatchEvent(new Event('change', { bubbles: true }));
    }
    reopen();
  }
  function showTime(field) {
    var box = popup(field, 'group');
    box.style.display = 'flex';
    var columns = timeColumns(field, 0, '00:00', function () { showTime(field); });
    columns.forEach(function (c) { box.appendChild(c.element); });
    place(field, box);
    scrollChosen(columns);
  }
  // A month's days, Monday first: a date field's day, a week field's week (a row's number or any
  // of its days), a local date and time's day beside the time's columns.
  function showMonth(field, year, month) {
    var kind = field.type, weeks = kind === 'week';
    var box = popup(field, 'grid');
    box.style.display = 'flex';
    box.style.alignItems = 'flex-start';
    var grid = document.createElement('div');
    grid.style.cssText = 'display:grid;gap:2px;grid-template-columns:' + (weeks ? '30px ' : '') + 'repeat(7, 26px)';
    box.appendChild(grid);
    var go = function (dm) { return function () { var m = month + dm; showMonth(field, year + Math.floor(m / 12), ((m % 12) + 12) % 12); }; };
    grid.appendChild(arrow('‹', go(-1)));
    var title = cell(year + '-' + pad(month + 1), null, 'font-weight:bold');
    title.style.gridColumn = 'span ' + (weeks ? 6 : 5);
    grid.appendChild(title);
    grid.appendChild(arrow('›', go(1)));
    (weeks ? ['Wk'] : []).concat(['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su']).forEach(function (d) { grid.appendChild(cell(d, null, 'color:#666')); });
    var first = Date.UTC(year, month, 1), last = Date.UTC(year, month + 1, 0);
    var reopen = function () { showMonth(field, year, month); };
    for (var monday = first - ((new Date(first).getUTCDay() + 6) % 7) * DAY; monday <= last; monday += 7 * DAY) {
      var week = weekOf(monday), weekOut = weeks && outside(field, week, 8);
      if (weeks) {
        var w = cell(String(+week.slice(6)), weekOut ? null : (function (v) { return function () { set(field, v); }; })(week),
          'color:#1967d2;' + (week === field.value ? 'background:#1967d2;color:#fff;' : '') + (weekOut ? 'color:#bbb;' : ''));
        w.setAttribute('role', 'rowheader');
        w.dataset.value = week;
        grid.appendChild(w);
      }
      for (var t = monday; t < monday + 7 * DAY; t += DAY) {
        if (t < first || t > last) { grid.appendChild(cell('')); continue; }
        (function (day, week, weekOut) {
          var out = weeks ? weekOut : outside(field, day, 10);
          var chosen = weeks ? week === field.value : field.value.slice(0, 10) === day;
          var pick = out ? null : weeks ? function () { set(field, week); }
            : kind === 'datetime-local' ? function () { setOpen(field, splice(field, day + 'T00:00', 0, 10, day), reopen); }
            : function () { set(field, day); };
          var c = cell(String(+day.slice(8)), pick, (out ? 'color:#bbb;' : '') + (chosen ? 'background:#1967d2;color:#fff;' : ''));
          c.setAttribute('role', 'gridcell');
          if (!weeks) c.dataset.value = day;
          grid.appendChild(c);
        })(iso(t), week, weekOut);
      }
    }
    if (kind === 'datetime-local') {
      var columns = timeColumns(field, 11, iso(Date.now()) + 'T00:00', reopen);
      columns.forEach(function (c) { c.element.style.marginLeft = '4px'; box.appendChild(c.element); });
      place(field, box);
      scrollChosen(columns);
      return;
    }
    place(field, box);
  }
  // Where a field's picker starts: its value's month (or year), else today's.
  function openPicker(field) {
    var today = new Date(), v = field.value;
    if (field.type === 'time') return showTime(field);
    if (field.type === 'month') return showYear(field, +(/^(\d{4})/.exec(v) || [0, today.getFullYear()])[1]);
    if (field.type === 'week') {
      var w = /^(\d{4})-W(\d{2})$/.exec(v);
      var d = new Date(w ? mondayOf(+w[1], +w[2]) + 3 * DAY : Date.UTC(today.getFullYear(), today.getMonth(), 1));
      return showMonth(field, d.getUTCFullYear(), d.getUTCMonth());
    }
    var at = /^(\d{4})-(\d{2})/.exec(v);
    showMonth(field, at ? +at[1] : today.getFullYear(), at ? +at[2] - 1 : today.getMonth());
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
  var PICKED = 'select, input[type=color], input[type=date], input[type=datetime-local], input[type=month], input[type=week], input[type=time]';
  addEventListener('mousedown', function (e) {
    if (open && e.composedPath().indexOf(open.host) >= 0) return;
    var field = e.target && e.target.closest ? e.target.closest(PICKED) : null;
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
      openPicker(field);
    }
  }, true);
  addEventListener('keydown', function (e) { if (open && e.key === 'Escape') { e.preventDefault(); close(); } }, true);
  addEventListener('scroll', function (e) { if (open && !(e.target === open.host || open.host.contains(e.target))) close(); }, true);
  addEventListener('blur', close);
})()
