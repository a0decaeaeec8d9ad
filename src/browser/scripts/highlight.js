(function (el) {
  try {
    var s = el.style, saved = [s.outline, s.outlineOffset, s.borderRadius];
    s.outline = '3px solid #ff6a00';
    s.outlineOffset = '2px';
    var r = parseFloat(getComputedStyle(el).borderTopLeftRadius);
    if (!(r >= 6)) s.borderRadius = '6px';
    setTimeout(function () { s.outline = saved[0]; s.outlineOffset = saved[1]; s.borderRadius = saved[2]; }, 800);
  } catch (e) {}
})
