(function (selector, metas, mode) {
  var target = document.querySelector(selector);
  if (!target) return { ok: false, err: 'notfound' };
  var dt = new DataTransfer();
  try {
    metas.forEach(function (m) {
      var raw = atob(m.b64), bytes = new Uint8Array(raw.length);
      for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
      dt.items.add(new File([bytes], m.name, { type: m.type }));
    });
  } catch (e) { return { ok: false, err: 'File construct failed' }; }
  if (target.focus) target.focus();
  var make = function (Kind, type, extra) {
    var init = { bubbles: true, cancelable: true };
    for (var k in extra) init[k] = extra[k];
    try { return new Kind(type, init); } catch (e) { return new Event(type, init); }
  };
  if (mode === 'paste') {
    var ev = make(window.ClipboardEvent || Event, 'paste', {});
    try { Object.defineProperty(ev, 'clipboardData', { value: dt }); } catch (e) {}
    target.dispatchEvent(ev);
  } else {
    var r = target.getBoundingClientRect(), at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 };
    ['dragenter', 'dragover', 'drop'].forEach(function (type) {
      var d = make(window.DragEvent || Event, type, at);
      try { Object.defineProperty(d, 'dataTransfer', { value: dt }); } catch (e) {}
      target.dispatchEvent(d);
    });
  }
  return { ok: true, count: metas.length, mode: mode };
})
