(function () {
  if (window.__tarnlexPickStop) { try { window.__tarnlexPickStop(); } catch (e) {} }
  var esc = function (s) { return (window.CSS && CSS.escape) ? CSS.escape(s) : s; };
  var unstable = function (t) {
    if (!t) return true;
    if (/^(astro-|css-|jsx-|sc-|emotion-|ant-motion)/.test(t)) return true;
    if (/^[a-zA-Z]?[0-9a-fA-F]{6,}$/.test(t)) return true;
    if (/_[a-zA-Z0-9]{5,}$/.test(t)) return true;
    if (/[0-9]/.test(t) && t.length >= 8) return true;
    return false;
  };
  var stableClass = function (el) {
    if (typeof el.className !== 'string') return null;
    var list = el.className.split(/\s+/);
    for (var i = 0; i < list.length; i++) if (list[i] && !unstable(list[i])) return list[i];
    return null;
  };
  var usableId = function (el) { return el.id && el.id.indexOf('__tarnlex') !== 0 && !unstable(el.id) ? el.id : null; };
  var tagOf = function (el) { return el.tagName.toLowerCase(); };
  var attrSel = function (name, value) { return '[' + name + '="' + value + '"]'; };
  var selectorOf = function (el) {
    var id = usableId(el);
    if (id) return '#' + esc(id);
    var tests = ['data-testid', 'data-test', 'data-cy', 'data-qa'];
    for (var i = 0; i < tests.length; i++) { var v = el.getAttribute(tests[i]); if (v) return attrSel(tests[i], v); }
    var tag = tagOf(el);
    if (tag === 'a' && el.hasAttribute('href')) return 'a' + attrSel('href', el.getAttribute('href'));
    if (el.hasAttribute('name')) return tag + attrSel('name', el.getAttribute('name'));
    if (el.hasAttribute('aria-label')) return tag + attrSel('aria-label', el.getAttribute('aria-label'));
    var cls = stableClass(el);
    if (cls) {
      var sel = tag + '.' + esc(cls);
      var same = el.parentElement ? Array.prototype.filter.call(el.parentElement.children, function (c) { return c.tagName === el.tagName; }) : [el];
      var many = false;
      try { many = document.querySelectorAll(sel).length > 1; } catch (e) {}
      if (many && same.length > 1) sel += ':nth-of-type(' + (same.indexOf(el) + 1) + ')';
      return sel;
    }
    return tag;
  };
  var shortOf = function (el) {
    var tag = tagOf(el), id = usableId(el), cls = stableClass(el);
    return id ? tag + '#' + id : cls ? tag + '.' + cls : tag;
  };
  var groups = {
    layout: ['display', 'position', 'top', 'right', 'bottom', 'left', 'z-index', 'float'],
    box: ['width', 'height', 'margin', 'padding', 'border', 'border-radius', 'box-sizing', 'overflow'],
    flexgrid: ['flex', 'flex-direction', 'justify-content', 'align-items', 'gap', 'grid-template-columns'],
    type: ['font-family', 'font-size', 'font-weight', 'line-height', 'letter-spacing', 'text-align'],
    color: ['color', 'background-color', 'opacity', 'box-shadow'],
    motion: ['transition', 'transform', 'animation']
  };
  var defaults = {};
  var defaultsOf = function (tag) {
    if (defaults[tag]) return defaults[tag];
    var probe = document.createElement(tag), out = {};
    probe.style.position = 'absolute'; probe.style.left = '-99999px'; probe.style.top = '-99999px';
    document.body.appendChild(probe);
    var cs = getComputedStyle(probe);
    for (var g in groups) groups[g].forEach(function (p) { out[p] = cs.getPropertyValue(p); });
    probe.remove();
    defaults[tag] = out;
    return out;
  };
  var cssOf = function (el) {
    var cs = getComputedStyle(el), base = defaultsOf(tagOf(el)), out = {};
    for (var g in groups) {
      var kept = {}, any = false;
      groups[g].forEach(function (p) {
        var v = cs.getPropertyValue(p);
        if (v && v !== base[p] && ['none', 'normal', 'auto', '0px'].indexOf(v) < 0) { kept[p] = v; any = true; }
      });
      if (any) out[g] = kept;
    }
    return out;
  };
  var reactOf = function (el) {
    try {
      var key = Object.keys(el).find(function (k) { return k.indexOf('__reactFiber$') === 0; });
      if (!key) return null;
      var f = el[key];
      var name = (f._debugOwner && f._debugOwner.type && f._debugOwner.type.name) || (f.return && f.return.type && f.return.type.name) || null;
      var src = f._debugSource ? f._debugSource.fileName + ':' + f._debugSource.lineNumber : null;
      return name || src ? { name: name, source: src } : null;
    } catch (e) { return null; }
  };
  var htmlOf = function (el) {
    var h = el.outerHTML;
    return h.length > 1200 ? h.slice(0, 1200) + '\n… (已截断，原长 ' + h.length + ' 字符)' : h;
  };

  var host = document.createElement('div');
  host.id = '__tarnlexPickOverlay';
  host.setAttribute('style', 'position:fixed;inset:0;z-index:2147483647;pointer-events:none;');
  var root = host.attachShadow({ mode: 'closed' });
  var box = document.createElement('div');
  box.setAttribute('style', 'position:fixed;border:2px solid #2563eb;background:rgba(37,99,235,.10);border-radius:6px;display:none;box-sizing:border-box;');
  var pad = document.createElement('div');
  pad.setAttribute('style', 'position:fixed;background:rgba(147,197,253,.22);display:none;');
  var tip = document.createElement('div');
  tip.setAttribute('style', 'position:fixed;background:#2563eb;color:#fff;font:11.5px monospace;padding:2px 6px;border-radius:4px;white-space:nowrap;display:none;');
  var hint = document.createElement('div');
  hint.setAttribute('style', 'position:fixed;left:50%;bottom:18px;transform:translateX(-50%);background:rgba(17,24,39,.92);color:#fff;font:12px sans-serif;padding:6px 14px;border-radius:999px;white-space:nowrap;');
  var chip = function (t) { var k = document.createElement('span'); k.textContent = t; k.setAttribute('style', 'border:1px solid #9ca3af;border-radius:4px;padding:0 4px;margin:0 2px;'); return k; };
  var sep = function () { var s = document.createElement('span'); s.textContent = ' · '; s.setAttribute('style', 'opacity:.5'); return s; };
  hint.append('选择元素', sep(), chip('Alt'), '+滚轮 上钻父级', sep(), chip('Esc'), ' 退出');
  root.append(box, pad, tip, hint);
  document.documentElement.appendChild(host);
  var oldCursor = document.body ? document.body.style.cursor : '';
  if (document.body) document.body.style.cursor = 'crosshair';

  var hovered = null, depth = 0;
  var targetAt = function (d) {
    var el = hovered;
    for (var i = 0; i < d && el && el.parentElement && el.parentElement !== document.body; i++) el = el.parentElement;
    return el;
  };
  var chainOf = function () {
    var segs = [], el = hovered;
    while (el && el !== document.body && el !== document.documentElement && segs.length < 6) { segs.unshift(shortOf(el)); el = el.parentElement; }
    return { segs: segs, curIdx: Math.max(0, segs.length - 1 - depth) };
  };
  var paint = function () {
    var el = targetAt(depth);
    if (!el) { box.style.display = pad.style.display = tip.style.display = 'none'; return; }
    var r = el.getBoundingClientRect();
    box.style.display = 'block';
    box.style.left = r.left + 'px'; box.style.top = r.top + 'px'; box.style.width = r.width + 'px'; box.style.height = r.height + 'px';
    var cs = getComputedStyle(el);
    var pt = parseFloat(cs.paddingTop) || 0, pr = parseFloat(cs.paddingRight) || 0, pb = parseFloat(cs.paddingBottom) || 0, pl = parseFloat(cs.paddingLeft) || 0;
    if (pt || pr || pb || pl) {
      pad.style.display = 'block';
      pad.style.left = (r.left + pl) + 'px'; pad.style.top = (r.top + pt) + 'px';
      pad.style.width = Math.max(0, r.width - pl - pr) + 'px'; pad.style.height = Math.max(0, r.height - pt - pb) + 'px';
    } else pad.style.display = 'none';
    var chain = chainOf();
    tip.textContent = '';
    chain.segs.forEach(function (s, i) {
      if (i) tip.append(' › ');
      var span = document.createElement('span');
      span.textContent = s;
      if (i !== chain.curIdx) span.style.opacity = '.6';
      tip.append(span);
    });
    tip.append('  ' + Math.round(r.width) + '×' + Math.round(r.height));
    tip.style.display = 'block';
    var th = tip.offsetHeight, tw = tip.offsetWidth;
    var top = r.top - th - 6;
    if (top < 4) top = r.bottom + 6;
    var left = Math.min(Math.max(r.left, 4), Math.max(4, innerWidth - tw - 4));
    tip.style.top = top + 'px'; tip.style.left = left + 'px';
  };
  var onMove = function (e) {
    var el = document.elementFromPoint(e.clientX, e.clientY);
    if (!el || el === host) return;
    if (el !== hovered) { hovered = el; depth = 0; }
    paint();
  };
  var onWheel = function (e) {
    if (!e.altKey || !hovered) return;
    e.preventDefault(); e.stopPropagation();
    if (e.deltaY < 0) depth += 1; else if (e.deltaY > 0) depth = Math.max(0, depth - 1);
    paint();
  };
  var onClick = function (e) {
    e.preventDefault(); e.stopPropagation();
    var el = targetAt(depth);
    if (!el) return;
    var r = el.getBoundingClientRect();
    var parents = [], up = el;
    for (var i = 0; i < 2; i++) {
      up = up && up.parentElement;
      if (!up || up === document.body || up === document.documentElement) break;
      parents.push({ tag: tagOf(up), selector: selectorOf(up) });
    }
    var pick = {
      selector: selectorOf(el), chain: chainOf(),
      rect: { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) },
      dpr: window.devicePixelRatio || 1, url: location.href, html: htmlOf(el), css: cssOf(el), react: reactOf(el), parents: parents
    };
    stop();
    try {
      if (window.__tarnlexEmbedCall) window.__tarnlexEmbedCall(JSON.stringify({ cmd: 'embed_design_pick', args: { payload: JSON.stringify(pick) } }));
    } catch (err) {}
  };
  var onKey = function (e) {
    if (e.key !== 'Escape') return;
    e.preventDefault(); e.stopPropagation();
    stop();
  };
  var onView = function () { paint(); };
  function stop() {
    document.removeEventListener('mousemove', onMove, true);
    document.removeEventListener('click', onClick, true);
    document.removeEventListener('wheel', onWheel, true);
    document.removeEventListener('keydown', onKey, true);
    window.removeEventListener('scroll', onView, true);
    window.removeEventListener('resize', onView);
    if (document.body) document.body.style.cursor = oldCursor;
    host.remove();
    window.__tarnlexPickStop = null;
  }
  document.addEventListener('mousemove', onMove, true);
  document.addEventListener('click', onClick, true);
  document.addEventListener('wheel', onWheel, { capture: true, passive: false });
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('scroll', onView, true);
  window.addEventListener('resize', onView);
  window.__tarnlexPickStop = stop;
  return true;
})()
