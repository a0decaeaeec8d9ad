// The page side of the bridge: invoke(name, args) → promise, listen(event, fn) → unlisten.
(function () {
  const listeners = new Map();

  // The shell calls this with every event it sends to the window.
  window.__TARNLEX_EVENT__ = function (event, payload) {
    for (const fn of (listeners.get(event) || []).slice()) {
      try { fn({ event, payload }); } catch (e) { console.error(e); }
    }
  };

  async function invoke(name, args) {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    // A string body travels as text/plain and raw bytes without a type: both are simple
    // requests, so no preflight precedes the call.
    const res = await fetch('ipc://localhost/' + encodeURIComponent(name), {
      method: 'POST',
      body: raw ? args : JSON.stringify(args === undefined ? {} : args),
    });
    const type = res.headers.get('Content-Type') || '';
    if (res.ok) {
      if (type.startsWith('application/octet-stream')) return new Uint8Array(await res.arrayBuffer());
      const text = await res.text();
      return text ? JSON.parse(text) : null;
    }
    const text = await res.text();
    let value;
    try { value = JSON.parse(text); } catch (_) { value = text; }
    throw value;
  }

  function listen(event, fn) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(fn);
    return () => {
      const list = listeners.get(event) || [];
      const i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    };
  }

  window.tarnlex = { invoke, listen };
})();
