(function () {
  try {
    if (!window.__tarnlexF6Guard) {
      window.__tarnlexF6Guard = true;
      window.addEventListener('keydown', function (e) {
        if (e.key === 'F6') { e.preventDefault(); e.stopPropagation(); }
      }, true);
    }
  } catch (e) {}
  if (window.top !== window.self || window.__tarnlexEmbedHook) return;
  window.__tarnlexEmbedHook = true;
  try {
    window.open = function (u) {
      if (u) { try { location.href = String(u); } catch (e) {} }
      return null;
    };
  } catch (e) {}
  try {
    document.addEventListener('click', function (e) {
      var t = e.target;
      var a = t && t.closest ? t.closest('a[target="_blank"]') : null;
      if (a) a.target = '_self';
    }, true);
  } catch (e) {}
  try {
    if (!window.__tarnlexDialog) window.__tarnlexDialog = { accept: true, prompt: null };
    window.confirm = function () { return !!window.__tarnlexDialog.accept; };
    window.alert = function () {};
    window.prompt = function (m, d) {
      var p = window.__tarnlexDialog;
      if (!p.accept) return null;
      return p.prompt !== null && p.prompt !== undefined ? String(p.prompt) : (d === undefined ? '' : String(d));
    };
  } catch (e) {}
})();
