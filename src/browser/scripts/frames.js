(function () {
  return Array.prototype.slice.call(document.querySelectorAll('iframe,frame'), 0, 50).map(function (f, i) {
    var same = false;
    try { same = !!f.contentDocument; } catch (e) {}
    return { index: i, src: f.src || null, name: f.name || null, id: f.id || null, sameOrigin: same };
  });
})()
