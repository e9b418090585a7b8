// The page: a title bar, the navigation and one view at a time.
import { render } from 'preact';
import { connectHost } from '../shared/host.js';
import { useStore } from '../shared/store.js';
import { store, boot, notify, runtime, start, stop, closeWindow, exitApp } from './state.js';
import { Overview } from './views/overview.jsx';
import { Profiles } from './views/profiles.jsx';
import { Proxies } from './views/proxies.jsx';
import { Connections } from './views/connections.jsx';
import { Logs } from './views/logs.jsx';
import { Rules } from './views/rules.jsx';
import { Settings } from './views/settings.jsx';
import { SslVpn } from './views/sslvpn.jsx';
import { bootVpn, vpn } from './vpn.js';
import { act } from './views/common.jsx';
import './style.css';

const VIEWS = [
  ['overview', 'Overview', Overview],
  ['profiles', 'Profiles', Profiles],
  ['proxies', 'Proxies', Proxies],
  ['connections', 'Connections', Connections],
  ['rules', 'Rules', Rules],
  ['logs', 'Logs', Logs],
  ['sslvpn', 'SSL VPN', SslVpn],
  ['settings', 'Settings', Settings],
];

function TitleBar({ s }) {
  const rt = runtime();
  const v = useStore(vpn);
  return (
    <header class="titlebar" data-tarnwell-drag
      onDblClick={(e) => { if (rt && !e.target.closest('button')) rt.WindowToggleMaximise(); }}>
      <span class="brand"><span class="logo" />Tarnwell</span>
      <span class={'status ' + (s.running ? 'on' : 'off')} data-test="status">
        {s.busy ? s.busy + '…' : s.running ? `Running · ${s.mode}` : s.preparing ? 'preparing the core…' : 'Stopped'}
      </span>
      {v.state === 'connected' ? <span class="status on" data-test="vpn-chip" title={'SSL VPN to ' + v.form.gateway}>SSL VPN</span> : null}
      <span class="grow" />
      <button class="power" data-test="power" disabled={!!s.busy || !s.ready}
        onClick={act(() => (s.running ? stop() : start()))}>{s.running ? 'Stop' : 'Start'}</button>
      <button class="win" title="Minimise" onClick={() => rt && rt.WindowMinimise()}>–</button>
      <button class="win" data-test="maximise" title="Maximise or restore" onClick={() => rt && rt.WindowToggleMaximise()}>□</button>
      <button class="win" data-test="close" title={s.hasTray ? 'Hide to the tray' : 'Quit'}
        onClick={act(() => closeWindow())}>×</button>
      <button class="win quit" data-test="quit" title="Quit Tarnwell" onClick={act(() => exitApp())}>Quit</button>
    </header>
  );
}

function Notice({ n }) {
  if (!n) return null;
  return (
    <div class={'notice ' + n.kind} data-test={'notice-' + n.kind} onClick={() => store.set({ notice: null })}>
      {n.text}
    </div>
  );
}

function Page() {
  const s = useStore(store);
  const View = (VIEWS.find((v) => v[0] === s.view) || VIEWS[0])[2];
  return (
    <div class="frame" data-ready={s.ready ? '1' : '0'}>
      <TitleBar s={s} />
      <div class="body">
        <nav class="side">
          {VIEWS.map(([id, label]) => (
            <button class={s.view === id ? 'on' : ''} data-view={id} onClick={() => store.set({ view: id })}>
              <span class={'icon i-' + id} />{label}
            </button>
          ))}
          <span class="grow" />
          <div class="side-foot">{s.env ? `v${s.env.appVersion} · ${s.env.os}/${s.env.arch}` : ''}</div>
        </nav>
        <main class="view" data-test={'view-' + s.view}><View s={s} /></main>
      </div>
      <Notice n={s.notice} />
    </div>
  );
}

const host = connectHost();
render(<Page />, document.getElementById('root'));
if (!host) {
  notify('error', 'This page runs inside Tarnwell: no application object is reachable.');
} else {
  boot(host).catch((e) => notify('error', e.message));
  Promise.resolve(host.Ready).then(() => bootVpn(host)).catch((e) => notify('error', 'SSL VPN: ' + e.message));
}
