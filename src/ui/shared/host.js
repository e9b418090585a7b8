// The page's road to the application object. In the window the shell injects
// `window.tarnwell` (App methods as promises, Events, Runtime, Ready). In the test host the same
// interface is built here over a WebSocket to the host that served the page; the host's token
// comes in the address's fragment, which the browser never sends to a server.

export function tokenFromHash(hash) {
  const m = /(?:^#|&)token=([0-9a-fA-F]{16,128})(?:&|$)/.exec(hash || '');
  return m ? m[1] : '';
}

function eventHub(send) {
  const listeners = new Map();
  const off = (name, entry) => {
    const list = (listeners.get(name) || []).filter((e) => e !== entry);
    if (list.length) listeners.set(name, list);
    else listeners.delete(name);
  };
  const Events = {
    On(name, fn, times = -1) {
      const entry = { fn, times };
      listeners.set(name, [...(listeners.get(name) || []), entry]);
      return () => off(name, entry);
    },
    Once(name, fn) { return Events.On(name, fn, 1); },
    Off(name) { listeners.delete(name); },
    Emit(name, ...data) { send({ emit: name, data }); },
  };
  const dispatch = (name, data) => {
    for (const entry of [...(listeners.get(name) || [])]) {
      if (entry.times > 0 && --entry.times === 0) off(name, entry);
      try { entry.fn(...data); } catch (e) { console.error(e); }
    }
  };
  return { Events, dispatch };
}

const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

// The App interface over a WebSocket (`url` is ws://HOST/bridge?token=...).
export function socketHost(url, WebSocketImpl = globalThis.WebSocket) {
  const ws = new WebSocketImpl(url);
  const pending = new Map();
  let nextId = 1;
  let closedError = null;
  const queue = [];
  const send = (msg) => {
    if (ws.readyState === 1) ws.send(JSON.stringify(msg));
    else queue.push(msg);
  };
  const { Events, dispatch } = eventHub(send);
  const opened = new Promise((resolve, reject) => {
    ws.onopen = () => {
      for (const m of queue.splice(0)) ws.send(JSON.stringify(m));
      resolve();
    };
    ws.onerror = () => reject(new Error('the application host refused the connection'));
  });
  ws.onclose = () => {
    closedError = new Error('the connection to the application closed');
    for (const { reject } of pending.values()) reject(closedError);
    pending.clear();
  };
  ws.onmessage = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    if (typeof m.event === 'string') {
      dispatch(m.event, Array.isArray(m.data) ? m.data : []);
    } else if (pending.has(m.id)) {
      const { resolve, reject } = pending.get(m.id);
      pending.delete(m.id);
      if (Object.prototype.hasOwnProperty.call(m, 'error')) reject(new Error(m.error));
      else resolve(m.result);
    }
  };
  const call = (method, args) => {
    if (closedError) return Promise.reject(closedError);
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      send({ id, method, args });
    });
  };
  const App = new Proxy({}, {
    get: (_, name) => (typeof name === 'string' && name !== 'then'
      ? (...args) => call(name, args) : undefined),
  });
  // No window here: the window's own methods do nothing.
  const Runtime = new Proxy({}, {
    get: (_, name) => {
      if (typeof name !== 'string' || name === 'then') return undefined;
      if (name === 'BrowserOpenURL') return async (u) => { window.open(u, '_blank', 'noopener'); };
      if (name === 'WindowGetTitle') return async () => document.title;
      if (name === 'WindowSetTitle') return async (t) => { document.title = t; };
      return async () => {};
    },
  });
  const Ready = opened.then(frames);
  return { App, Events, Runtime, Ready };
}

// The host of this page: the window's binding, or the test host's socket; null when neither.
export function connectHost(win = window) {
  if (win.tarnwell) return win.tarnwell;
  const token = tokenFromHash(win.location.hash);
  if (!token || !/^https?:$/.test(win.location.protocol)) return null;
  const scheme = win.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return socketHost(`${scheme}//${win.location.host}/bridge?token=${token}`);
}
