// Settings: system proxy, TUN, auto-start, ports, the delay test address and the log level.
import { useEffect, useState } from 'preact/hooks';
import { saveSettings, setAutoStart, setSystemProxy, setTheme, setTun, notify } from '../state.js';
import { act, Toggle } from './common.jsx';

function portOf(text) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 1 || n > 65535) throw new Error(`"${text}" is not a port (1 to 65535)`);
  return n;
}

export function Settings({ s }) {
  const st = s.settings;
  const [form, setForm] = useState(st);
  useEffect(() => setForm(st), [st]);
  const field = (key) => (e) => setForm({ ...form, [key]: e.currentTarget.value });
  const save = act(async () => {
    const url = String(form.testUrl).trim();
    if (!/^https?:\/\/\S+$/.test(url)) throw new Error('the test address must be an http or https URL');
    const timeout = Number(form.delayTimeout);
    if (!Number.isInteger(timeout) || timeout < 100 || timeout > 60000) throw new Error('the delay time limit is 100 to 60000 ms');
    await saveSettings({
      mixedPort: portOf(form.mixedPort), controllerPort: portOf(form.controllerPort),
      testUrl: url, delayTimeout: timeout, logLevel: form.logLevel,
    });
    notify('ok', s.running ? 'Saved; ports and log level apply at the next start' : 'Saved');
  });
  const port = s.mixedPort || st.mixedPort;
  return (
    <div class="settings">
      <div class="card">
        <h2>System</h2>
        <Toggle on={st.systemProxy} label="Set the system proxy" test="system-proxy" onChange={(v) => act(() => setSystemProxy(v))()} />
        <Toggle on={st.tun} label="TUN mode (every program, no proxy settings needed)" test="tun" onChange={(v) => act(() => setTun(v))()} />
        <Toggle on={s.autoStart} label="Start with the session" test="auto-start" onChange={(v) => act(() => setAutoStart(v))()} />
        <label class="scheme">Colour scheme
          <div class="segmented" data-test="theme">
            {[['system', 'System'], ['light', 'Light'], ['dark', 'Dark']].map(([id, label]) => (
              <button class={(st.theme || 'system') === id ? 'on' : ''} data-theme-choice={id}
                onClick={act(() => setTheme(id))}>{label}</button>
            ))}
          </div>
        </label>
        <p class="sub">Programs that read only the environment:</p>
        <pre class="code" data-test="env-lines">{`export http_proxy=http://127.0.0.1:${port}\nexport https_proxy=http://127.0.0.1:${port}\nexport all_proxy=socks5h://127.0.0.1:${port}`}</pre>
      </div>
      <div class="card form">
        <h2>Core</h2>
        <label>Mixed port <input class="field" data-test="set-mixed-port" value={form.mixedPort} onInput={field('mixedPort')} /></label>
        <label>Control port <input class="field" data-test="set-controller-port" value={form.controllerPort} onInput={field('controllerPort')} /></label>
        <label>Delay test address <input class="field" data-test="set-test-url" value={form.testUrl} onInput={field('testUrl')} /></label>
        <label>Delay time limit (ms) <input class="field" data-test="set-delay-timeout" value={form.delayTimeout} onInput={field('delayTimeout')} /></label>
        <label>Log level
          <select class="field" value={form.logLevel} data-test="set-log-level" onChange={field('logLevel')}>
            {['debug', 'info', 'warning', 'error', 'silent'].map((l) => <option value={l}>{l}</option>)}
          </select>
        </label>
        <button class="primary" data-test="save-settings" onClick={save}>Save</button>
      </div>
    </div>
  );
}
