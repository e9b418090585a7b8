// A client of the core's control API: JSON requests with the bearer secret, and the streams
// (traffic, logs, connections) as WebSockets with the secret as token.

export class Controller {
  constructor(address, secret, fetchImpl = globalThis.fetch.bind(globalThis)) {
    this.base = 'http://' + address;
    this.ws = 'ws://' + address;
    this.secret = secret;
    this.fetch = fetchImpl;
  }

  async request(method, path, body) {
    const headers = { Authorization: 'Bearer ' + this.secret };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await this.fetch(this.base + path, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let data = null;
    if (text) {
      try { data = JSON.parse(text); } catch { data = text; }
    }
    if (!r.ok) throw new Error((data && data.message) || `${method} ${path}: ${r.status}`);
    return data;
  }

  get(path) { return this.request('GET', path); }
  put(path, body) { return this.request('PUT', path, body); }
  patch(path, body) { return this.request('PATCH', path, body); }
  del(path) { return this.request('DELETE', path); }

  proxies() { return this.get('/proxies'); }
  select(group, name) { return this.put('/proxies/' + encodeURIComponent(group), { name }); }
  connections() { return this.get('/connections'); }
  closeConnection(id) { return this.del('/connections/' + encodeURIComponent(id)); }
  closeAll() { return this.del('/connections'); }
  configs() { return this.get('/configs'); }

  // A stream of JSON messages; returns its stop function. Reconnects after a drop until
  // stopped.
  stream(path, onMessage, { query = {}, WebSocketImpl = globalThis.WebSocket } = {}) {
    let stopped = false;
    let ws = null;
    let timer = null;
    const open = () => {
      const q = new URLSearchParams({ ...query, token: this.secret });
      ws = new WebSocketImpl(`${this.ws}${path}?${q}`);
      ws.onmessage = (e) => {
        try { onMessage(JSON.parse(e.data)); } catch { /* a broken line is skipped */ }
      };
      ws.onclose = () => { if (!stopped) timer = setTimeout(open, 1000); };
    };
    open();
    return () => {
      stopped = true;
      clearTimeout(timer);
      if (ws) ws.close();
    };
  }
}
