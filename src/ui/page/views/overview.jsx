// The first view: state of the core, mode, the live chart and the chosen node.
import { TrafficChart } from '../../shared/chart.jsx';
import { bytes, since } from '../../shared/format.js';
import { currentProfile, modes, setMode, store } from '../state.js';
import { act } from './common.jsx';

export function Overview({ s }) {
  const p = currentProfile();
  const main = s.groups.find((g) => g.name !== 'GLOBAL' && g.type === 'Selector') || s.groups[0];
  return (
    <div class="overview">
      <div class="cards">
        <div class="card stat">
          <div class="label">Profile</div>
          <div class="value" data-test="current-profile">{p ? p.name : 'none'}</div>
          <button class="link" onClick={() => store.set({ view: 'profiles' })}>Profiles →</button>
        </div>
        <div class="card stat">
          <div class="label">Proxy port</div>
          <div class="value" data-test="mixed-port">{s.running ? s.mixedPort : '—'}</div>
          <div class="sub">{s.running ? `control ${s.controller}` : 'not listening'}</div>
        </div>
        <div class="card stat">
          <div class="label">Total</div>
          <div class="value">↓ {bytes(s.totals.down)}</div>
          <div class="sub">↑ {bytes(s.totals.up)} · {s.connections.length} connections</div>
        </div>
        <div class="card stat">
          <div class="label">Node</div>
          <div class="value" data-test="main-node">{main ? main.now : '—'}</div>
          <div class="sub">{main ? main.name : ''}</div>
        </div>
      </div>
      <div class="card">
        <div class="card-head">
          <h2>Traffic</h2>
          <div class="segmented" data-test="mode">
            {modes.map((m) => (
              <button class={s.mode === m ? 'on' : ''} data-mode={m} onClick={act(() => setMode(m))}>
                {m[0].toUpperCase() + m.slice(1)}
              </button>
            ))}
          </div>
        </div>
        <TrafficChart points={s.traffic} />
      </div>
      <div class="pair">
        <div class="card">
          <h2>Groups</h2>
          {s.groups.filter((g) => g.name !== 'GLOBAL').map((g) => (
            <div class="kv" onClick={() => store.set({ view: 'proxies' })}>
              <span>{g.name}</span><b>{g.now}</b>
            </div>
          ))}
          {!s.running ? <div class="sub">Start the core to see its groups.</div> : null}
        </div>
        <div class="card">
          <h2>Newest connections</h2>
          {s.connections.slice().sort((a, b) => Date.parse(b.start) - Date.parse(a.start)).slice(0, 5).map((c) => (
            <div class="kv">
              <span>{(c.metadata && (c.metadata.host || c.metadata.destinationIP)) || ''}:{c.metadata && c.metadata.destinationPort}</span>
              <b>{(c.chains || [])[0]} · {bytes(c.download || 0)} · {since(c.start)}</b>
            </div>
          ))}
          {s.connections.length === 0 ? <div class="sub">No open connection.</div> : null}
        </div>
      </div>
    </div>
  );
}
