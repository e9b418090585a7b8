// The dashboard: a web UI of the core's control API, served by the shell's dashboard server.
// Traffic and memory, the mode, groups with choosing and delay tests, connections with close,
// rules and logs. The controller address is remembered in the browser; the secret only for the
// tab's session, so it is not written to the browser's profile.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Controller } from '../shared/controller.js';
import { createStore, useStore } from '../shared/store.js';
import { bytes, speed, delayClass } from '../shared/format.js';
import { TrafficChart } from '../shared/chart.jsx';
import './style.css';

const POINTS = 60;
const LOG_LIMIT = 500;
const TABS = ['groups', 'connections', 'rules', 'logs'];
const cfg = window.__ORNHALLD_CONFIG__ || {};

// "http://host:port/", "host:port" -> "host:port"; anything else is refused.
function controllerAddress(text) {
  const t = String(text || '').trim().replace(/\/+$/, '');
  const m = /^(?:(https?):\/\/)?([^/\s?#]+)$/.exec(t);
  if (!m) throw new Error(`"${text}" is not a controller address (host:port)`);
  if (m[1] === 'https') throw new Error('the controller speaks plain HTTP here');
  return m[2];
}

const store = createStore({
  backend: localStorage.getItem('tarnwell-dashboard-backend') || cfg.defaultBackendURL || location.host,
  delayUrl: localStorage.getItem('tarnwell-dashboard-delay-url') || cfg.delayTestURL || 'https://www.gstatic.com/generate_204',
  connected: false, error: '', tab: 'groups',
  mode: '', memory: 0, points: [], proxies: {}, delays: {}, connections: [], rules: [], logs: [],
});
const set = (p) => store.set(p);
const get = () => store.get();
let ctl = null;
let stops = [];
let poll = null;

const fail = (e) => set({ error: e.message || String(e) });

async function loadProxies() { set({ proxies: (await ctl.proxies()).proxies || {} }); }
async function loadConnections() { set({ connections: (await ctl.connections()).connections || [] }); }
async function loadRules() { set({ rules: (await ctl.get('/rules')).rules || [] }); }

async function connect(backend, secret) {
  for (const s of stops) s();
  stops = [];
  clearInterval(poll);
  const address = controllerAddress(backend);
  localStorage.setItem('tarnwell-dashboard-backend', backend);
  sessionStorage.setItem('tarnwell-dashboard-secret', secret);
  ctl = new Controller(address, secret);
  set({ backend, error: '', connected: false, points: [], logs: [] });
  const c = await ctl.configs();
  set({ connected: true, mode: c.mode || '' });
  await Promise.all([loadProxies(), loadConnections(), loadRules()]);
  stops.push(ctl.stream('/traffic', (t) => set({ points: [...get().points, { up: t.up || 0, down: t.down || 0 }].slice(-POINTS) })));
  stops.push(ctl.stream('/memory', (m) => set({ memory: m.inuse || 0 })));
  stops.push(ctl.stream('/logs', (l) => set({ logs: [...get().logs, { level: l.type, text: l.payload }].slice(-LOG_LIMIT) }),
    { query: { level: 'info' } }));
  poll = setInterval(() => {
    if (get().tab === 'connections') loadConnections().catch(fail);
  }, 1000);
}

async function setMode(mode) {
  await ctl.patch('/configs', { mode });
  set({ mode });
}

async function choose(group, name) {
  await ctl.select(group, name);
  await loadProxies();
}

async function testDelays(group) {
  const url = get().delayUrl.trim();
  if (!/^https?:\/\/\S+$/.test(url)) throw new Error('the delay test address must be an http or https URL');
  localStorage.setItem('tarnwell-dashboard-delay-url', url);
  const members = get().proxies[group].all || [];
  await Promise.all(members.map(async (name) => {
    set({ delays: { ...get().delays, [name]: { testing: true } } });
    let d;
    try {
      const r = await ctl.get(`/proxies/${encodeURIComponent(name)}/delay?timeout=5000&url=${encodeURIComponent(url)}`);
      d = { ms: r.delay || 0 };
    } catch (e) {
      d = { ms: 0, error: e.message };
    }
    set({ delays: { ...get().delays, [name]: d } });
  }));
}

function Header({ s }) {
  const [backend, setBackend] = useState(s.backend);
  const [secret, setSecret] = useState(sessionStorage.getItem('tarnwell-dashboard-secret') || '');
  const last = s.points[s.points.length - 1] || { up: 0, down: 0 };
  const go = () => connect(backend, secret).catch(fail);
  return (
    <header>
      <strong>Tarnwell</strong>
      <label>Controller <input data-test="backend" value={backend} onInput={(e) => setBackend(e.currentTarget.value)} /></label>
      <label>Secret <input data-test="secret" type="password" value={secret} onInput={(e) => setSecret(e.currentTarget.value)}
        onKeyDown={(e) => e.key === 'Enter' && go()} /></label>
      <button data-test="connect" onClick={go}>Connect</button>
      <span data-test="traffic">↑ {speed(last.up)} ↓ {speed(last.down)}</span>
      <span data-test="memory">{s.connected ? 'memory ' + bytes(s.memory) : ''}</span>
      <label>Mode
        <select data-test="mode" value={s.mode} disabled={!s.connected} onChange={(e) => setMode(e.currentTarget.value).catch(fail)}>
          {['rule', 'global', 'direct'].map((m) => <option value={m}>{m}</option>)}
        </select>
      </label>
      <span class="error" data-test="error">{s.error}</span>
    </header>
  );
}

function Groups({ s }) {
  const names = Object.keys(s.proxies).filter((n) => Array.isArray(s.proxies[n].all));
  const bar = (
    <div class="toolbar">
      <label>Delay test address <input data-test="delay-url" size="40" value={s.delayUrl}
        onInput={(e) => set({ delayUrl: e.currentTarget.value })} /></label>
    </div>
  );
  if (!names.length) return [bar, <p class="empty">No groups.</p>];
  return [bar, ...names.map((name) => {
    const g = s.proxies[name];
    return (
      <div class="group" data-group={name}>
        <div class="group-head">
          <b>{name}</b> <span class="sub">{g.type} → <span data-test="now">{g.now || ''}</span></span>
          <button data-test="test-delay" onClick={() => testDelays(name).catch(fail)}>Test delay</button>
        </div>
        {g.all.map((member) => {
          const d = s.delays[member];
          const hist = (s.proxies[member] && s.proxies[member].history) || [];
          const ms = d ? d.ms : hist.length ? hist[hist.length - 1].delay : 0;
          return (
            <button class={'member' + (member === g.now ? ' now' : '')} data-member={member}
              data-delay={d && !d.testing ? String(d.ms) : ''} title={d && d.error ? d.error : ''}
              onClick={() => choose(name, member).catch(fail)}>
              {member}
              <span class={'delay ' + (d && d.testing ? 'testing' : ms ? delayClass(ms) : 'none')}>
                {d && d.testing ? '…' : ms ? `${ms} ms` : d ? 'failed' : ''}
              </span>
            </button>
          );
        })}
      </div>
    );
  })];
}

function Connections({ s }) {
  return (
    <table>
      <thead><tr><th>Host</th><th>Network</th><th>Chain</th><th>Rule</th><th>↑</th><th>↓</th><th /></tr></thead>
      <tbody>
        {s.connections.map((c) => {
          const m = c.metadata || {};
          const host = `${m.host || m.destinationIP}:${m.destinationPort}`;
          return (
            <tr data-id={c.id} data-host={host}>
              <td>{host}</td><td>{m.network}</td><td>{(c.chains || []).slice().reverse().join(' → ')}</td>
              <td>{c.rule}{c.rulePayload ? ' ' + c.rulePayload : ''}</td>
              <td>{bytes(c.upload)}</td><td>{bytes(c.download)}</td>
              <td><button data-test="close" onClick={() => ctl.closeConnection(c.id).then(loadConnections).catch(fail)}>Close</button></td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function Rules({ s }) {
  return (
    <table>
      <thead><tr><th>Type</th><th>Payload</th><th>Proxy</th></tr></thead>
      <tbody>{s.rules.map((r) => <tr><td>{r.type}</td><td>{r.payload}</td><td>{r.proxy}</td></tr>)}</tbody>
    </table>
  );
}

function Logs({ s }) {
  return (
    <div class="logbox" data-test="logbox">
      {s.logs.map((l) => <div class={'line ' + l.level}><span class="lvl">{l.level}</span> {l.text}</div>)}
    </div>
  );
}

const VIEWS = { groups: Groups, connections: Connections, rules: Rules, logs: Logs };

function Dashboard() {
  const s = useStore(store);
  const View = VIEWS[s.tab];
  useEffect(() => {
    // A controller named before (or by config.js) is joined at once.
    if (!localStorage.getItem('tarnwell-dashboard-backend') && !cfg.defaultBackendURL) return;
    const secret = sessionStorage.getItem('tarnwell-dashboard-secret') || '';
    connect(get().backend, secret).catch(fail);
  }, []);
  return (
    <div data-connected={s.connected ? '1' : '0'}>
      <Header s={s} />
      <div class="chart-box"><TrafficChart points={s.points} capacity={POINTS} /></div>
      <nav>
        {TABS.map((t) => (
          <button class={s.tab === t ? 'on' : ''} data-tab={t} onClick={() => {
            set({ tab: t });
            if (!ctl) return;
            if (t === 'connections') loadConnections().catch(fail);
            if (t === 'rules') loadRules().catch(fail);
            if (t === 'groups') loadProxies().catch(fail);
          }}>{t[0].toUpperCase() + t.slice(1)}</button>
        ))}
      </nav>
      <main data-test={'tab-' + s.tab}><View s={s} /></main>
    </div>
  );
}

render(<Dashboard />, document.getElementById('root'));
