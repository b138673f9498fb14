// The one way the interface speaks to the core, in whichever front it runs:
// the desktop window (WebKit script message handler) or a browser (`kestro serve`, WebSocket).
//   call(method, ...args) -> Promise of the result (rejects with an Error carrying the core's text)
//   on(event, handler)    -> function that unsubscribes; handler(payload) (undefined when none)
//   backend.Method(...args) is call('Method', ...args).

const handlers = new Map();

function deliver(name, payload) {
  const set = handlers.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try { h(payload); } catch (e) { console.error(e); }
  }
}

export function on(name, handler) {
  if (!handlers.has(name)) handlers.set(name, new Set());
  handlers.get(name).add(handler);
  return () => handlers.get(name)?.delete(handler);
}

const desktop = globalThis.webkit?.messageHandlers?.kestro;
let transport;

if (desktop) {
  // Results and event payloads arrive as JSON text: parsing it here is much faster than the
  // view building JavaScript objects.
  window.__kestroEvent = (name, payloadText) =>
    deliver(name, payloadText === undefined ? undefined : JSON.parse(payloadText));
  transport = async (method, args) => {
    const text = await desktop.postMessage(JSON.stringify({ method, args }));
    return text == null ? null : JSON.parse(text);
  };
  // Events pushed before this point were held by the window; now they can flow.
  desktop.postMessage(JSON.stringify({ method: '__ready' }));
} else {
  const params = new URLSearchParams(location.search);
  let token = params.get('token') || sessionStorage.getItem('kestro.token') || '';
  if (params.has('token')) {
    sessionStorage.setItem('kestro.token', token);
    // Keep the token out of the address bar (history, screenshots); the cookie carries it on.
    history.replaceState(null, '', location.pathname + location.hash);
  }
  const pending = new Map();
  let nextId = 1;
  let socket;
  let opened;
  const connect = () => {
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws` +
      (token ? `?token=${encodeURIComponent(token)}` : '');
    socket = new WebSocket(url);
    opened = new Promise((resolve, reject) => {
      socket.onopen = () => resolve();
      socket.onerror = () => reject(new Error('connection to Kestro failed'));
    });
    opened.catch(() => {});
    socket.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.event !== undefined) return deliver(msg.event, msg.payload);
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if ('error' in msg) p.reject(new Error(msg.error)); else p.resolve(msg.result);
    };
    socket.onclose = () => {
      for (const p of pending.values()) p.reject(new Error('connection to Kestro closed'));
      pending.clear();
      setTimeout(connect, 1000);
    };
  };
  connect();
  transport = async (method, args) => {
    await opened;
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, method, args }));
    });
  };
}

export function call(method, ...args) {
  return transport(method, args).catch((e) => {
    throw e instanceof Error ? e : new Error(String(e?.message ?? e));
  });
}

export const backend = new Proxy({}, { get: (_, name) => (...args) => call(String(name), ...args) });
export const front = desktop ? 'desktop' : 'browser';
