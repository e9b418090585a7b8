// The SSL VPN view: the gateway form, connect and disconnect, the state with the live rates,
// the speed test and the client's log lines.
import { useEffect, useState } from 'preact/hooks';
import { useStore } from '../../shared/store.js';
import { speed } from '../../shared/format.js';
import { TrafficChart } from '../../shared/chart.jsx';
import { vpn, connect, disconnect, speedTest, clearVpnLogs } from '../vpn.js';
import { act, Empty, Toggle } from './common.jsx';
import { runtime } from '../state.js';

const STATE_TEXT = {
  disconnected: 'Disconnected', connecting: 'Connecting…', connected: 'Connected', disconnecting: 'Disconnecting…',
};

// A path field with a picker: the window's file chooser fills it (typing stays possible, and
// is the only way where no window hosts the page).
function FileField({ label, test, value, disabled, placeholder, onChange }) {
  const pick = async () => {
    const rt = runtime();
    const path = rt && rt.OpenFileDialog ? await rt.OpenFileDialog(label.replace(/ \(.*$/, '')) : '';
    if (path) onChange(path);
  };
  return (
    <label>{label}
      <span class="file-field">
        <input class="field" data-test={test} value={value} disabled={disabled} placeholder={placeholder}
          onInput={(e) => onChange(e.currentTarget.value)} />
        <button type="button" data-test={test + '-pick'} disabled={disabled} title="Choose the file" onClick={act(pick)}>…</button>
      </span>
    </label>
  );
}

export function SslVpn() {
  const v = useStore(vpn);
  const [form, setForm] = useState(v.form);
  // The passwords stay in these fields: never in the store that is saved.
  const [password, setPassword] = useState('');
  const [keyPassword, setKeyPassword] = useState('');
  useEffect(() => setForm(v.form), [v.form]);
  const field = (key) => (e) => setForm({ ...form, [key]: e.currentTarget.value });
  const idle = v.state === 'disconnected';
  const lines = v.logs.slice(-300);
  return (
    <div class="sslvpn">
      <div class="cards">
        <div class="card stat">
          <div class="label">State</div>
          <div class={'value vpn-' + v.state} data-test="vpn-state" data-state={v.state}>{STATE_TEXT[v.state]}</div>
          <div class="sub">{v.state === 'connected' ? form.gateway : 'SSL VPN'}</div>
        </div>
        <div class="card stat">
          <div class="label">Upload</div>
          <div class="value" data-test="vpn-up" data-rate={v.rate.up}>{speed(v.rate.up)}</div>
        </div>
        <div class="card stat">
          <div class="label">Download</div>
          <div class="value" data-test="vpn-down" data-rate={v.rate.down}>{speed(v.rate.down)}</div>
        </div>
        <div class="card stat">
          <div class="label">Speed test</div>
          <div class="value" data-test="vpn-speed" data-ms={v.speed && v.speed.ms ? v.speed.ms : ''}
            data-error={v.speed && v.speed.error ? v.speed.error : ''}>
            {!v.speed ? '—' : v.speed.testing ? '…' : v.speed.error ? 'failed' : `${v.speed.ms} ms`}
          </div>
          <div class="sub" title={v.speed && v.speed.error ? v.speed.error : ''}>{v.speed && v.speed.error ? v.speed.error : ''}</div>
        </div>
      </div>
      <div class="vpn-grid">
        <div class="card form">
          <h2>Gateway</h2>
          <label>Gateway <input class="field" data-test="vpn-gateway" placeholder="vpn.example.org or 203.0.113.5:443"
            value={form.gateway} disabled={!idle} onInput={field('gateway')} /></label>
          <label>User <input class="field" data-test="vpn-user" autocomplete="off" value={form.user} disabled={!idle}
            onInput={field('user')} /></label>
          <label>Password <input class="field" type="password" data-test="vpn-password" autocomplete="off"
            value={password} disabled={!idle} onInput={(e) => setPassword(e.currentTarget.value)} /></label>
          <label>Group <input class="field" data-test="vpn-group" placeholder="the gateway's default" value={form.group}
            disabled={!idle} onInput={field('group')} /></label>
          <Toggle on={form.useCert} label="Log in with a client certificate" test="vpn-use-cert" disabled={!idle}
            onChange={(on) => setForm({ ...form, useCert: on })} />
          {form.useCert ? (
            <div class="cert">
              <FileField label="Certificate file" test="vpn-cert" value={form.certFile} disabled={!idle}
                onChange={(v) => setForm({ ...form, certFile: v })} />
              <FileField label="Key file" test="vpn-key" value={form.keyFile} disabled={!idle}
                onChange={(v) => setForm({ ...form, keyFile: v })} />
              <label>Key passphrase <input class="field" type="password" data-test="vpn-key-password" autocomplete="off"
                value={keyPassword} disabled={!idle} onInput={(e) => setKeyPassword(e.currentTarget.value)} /></label>
            </div>
          ) : null}
          <FileField label="CA file (trusted beside the system's, for every login)" test="vpn-ca"
            placeholder="none: the system's authorities" value={form.caFile} disabled={!idle}
            onChange={(v) => setForm({ ...form, caFile: v })} />
          <div class="row">
            {v.state === 'connected' || v.state === 'disconnecting' ? (
              <button class="primary" data-test="vpn-disconnect" disabled={v.state !== 'connected'}
                onClick={act(() => disconnect())}>Disconnect</button>
            ) : (
              <button class="primary" data-test="vpn-connect" disabled={!idle}
                onClick={act(() => connect(form, password, keyPassword))}>Connect</button>
            )}
          </div>
          {v.message ? (
            <p class={'vpn-message ' + v.message.kind} data-test={'vpn-' + v.message.kind}>{v.message.text}</p>
          ) : null}
        </div>
        <div class="card">
          <h2>Traffic</h2>
          <TrafficChart points={v.points} />
          <div class="row speed">
            <input class="field" data-test="vpn-speed-url" value={form.speedUrl} onInput={field('speedUrl')} />
            <button data-test="vpn-speed-test" disabled={!!(v.speed && v.speed.testing)}
              onClick={act(() => speedTest(form.speedUrl))}>Test speed</button>
          </div>
        </div>
      </div>
      <div class="card">
        <div class="card-head">
          <h2>Client log</h2>
          <span class="sub" data-test="vpn-log-count">{lines.length} lines</span>
          <button onClick={() => clearVpnLogs()}>Clear</button>
        </div>
        {lines.length === 0 ? <Empty>No log lines yet.</Empty> : null}
        <div class="logbox" data-test="vpn-logbox">
          {lines.map((l) => (
            <div class={'line ' + l.level} data-level={l.level}>
              <span class="time">{new Date(l.time).toLocaleTimeString([], { hour12: false })}</span>
              <span class="lvl">{l.level}</span>
              <span class="msg">{l.text}</span>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
