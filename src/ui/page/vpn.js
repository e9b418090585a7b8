// The SSL VPN mode of the page: the gateway form (kept on disk without any password), connect
// and disconnect through the application object, the client's log lines and rates as they
// arrive ("lantrel:log", "lantrel:traffic") and the speed test across the tunnel.
import { createStore } from '../shared/store.js';

const FORM_PATH = 'data/tarnwell/sslvpn.json';
const LOG_LIMIT = 1000;
const POINTS = 60;

// What is kept of the form. Passwords (the login's and the key's) are never part of it: they
// live in the view's fields only.
const KEPT = ['gateway', 'user', 'group', 'useCert', 'certFile', 'keyFile', 'caFile', 'speedUrl'];

export const vpn = createStore({
  form: {
    gateway: '', user: '', group: '', useCert: false, certFile: '', keyFile: '', caFile: '',
    speedUrl: 'https://www.gstatic.com/generate_204',
  },
  state: 'disconnected', // 'connecting', 'connected', 'disconnecting'
  message: null,         // {kind: 'error'|'ok', text}: the last answer, the gateway's text as it came
  rate: { up: 0, down: 0 },
  points: [],            // [{up, down}] of the last seconds
  logs: [],              // [{time, level, text}]
  speed: null,           // {ms} or {error} or {testing: true}
});

let T = null;
let watch = null;
const set = (p) => vpn.set(p);
const get = () => vpn.get();

function keptForm(form) {
  const out = {};
  for (const k of KEPT) out[k] = form[k];
  return out;
}

export async function bootVpn(host) {
  T = host;
  T.Events.On('lantrel:log', (text, level) => {
    const line = { time: Date.now(), level: String(level || 'info'), text: String(text) };
    set({ logs: [...get().logs, line].slice(-LOG_LIMIT) });
  });
  T.Events.On('lantrel:traffic', (up, down) => {
    const st = get().state;
    if (st !== 'connected' && st !== 'connecting') return;
    const rate = { up: Number(up) || 0, down: Number(down) || 0 };
    set({ rate, points: [...get().points, rate].slice(-POINTS) });
  });
  const r = await T.App.ReadFile(FORM_PATH, { Mode: 'Text' }).catch(() => null);
  if (r && r.flag) {
    try {
      const saved = JSON.parse(r.data);
      if (saved && typeof saved === 'object') set({ form: { ...get().form, ...keptForm(saved) } });
    } catch { /* a damaged file: the defaults stand */ }
  }
  if (await T.App.LantrelGetAnyConnectEnabled().catch(() => false)) {
    set({ state: 'connected' });
    watchTunnel();
  }
}

export async function saveForm(form) {
  set({ form: { ...get().form, ...keptForm(form) } });
  await T.App.MakeDir('data/tarnwell');
  const w = await T.App.WriteFile(FORM_PATH, JSON.stringify(keptForm(get().form), null, 2), { Mode: 'Text' });
  if (!w || !w.flag) throw new Error('saving the SSL VPN form: ' + (w ? w.data : 'no answer'));
}

// A tunnel can end without the page asking (a dead gateway): the state follows it.
function watchTunnel() {
  clearInterval(watch);
  watch = setInterval(async () => {
    if (get().state !== 'connected') return;
    const on = await T.App.LantrelGetAnyConnectEnabled().catch(() => true);
    if (!on && get().state === 'connected') {
      clearInterval(watch);
      set({ state: 'disconnected', rate: { up: 0, down: 0 }, message: { kind: 'error', text: 'the tunnel ended' } });
    }
  }, 2000);
}

// Checks what the page can check before the gateway sees it.
export function checkForm(form, password) {
  const gw = String(form.gateway || '').trim();
  if (!gw) throw new Error('the gateway is missing');
  if (/\s/.test(gw)) throw new Error('the gateway holds a space');
  if (!form.useCert && !String(form.user || '').trim()) throw new Error('the user name is missing');
  if (!form.useCert && !password) throw new Error('the password is missing');
  if (form.useCert && (!String(form.certFile || '').trim() || !String(form.keyFile || '').trim())) {
    throw new Error('a certificate login needs the certificate file and the key file');
  }
  return gw;
}

export async function connect(form, password, keyPassword) {
  if (get().state !== 'disconnected') return;
  const gateway = checkForm(form, password);
  await saveForm(form);
  set({ state: 'connecting', message: null, points: [], rate: { up: 0, down: 0 } });
  let r;
  try {
    const args = [gateway, String(form.user || '').trim(), password || '', String(form.group || '').trim()];
    // The CA file belongs to every login: a password login to a gateway with a private
    // authority sends the record with the CA alone.
    const caFile = String(form.caFile || '').trim();
    if (form.useCert) {
      const cert = { CertFile: form.certFile.trim(), KeyFile: form.keyFile.trim(), CAFile: caFile };
      if (keyPassword) cert.KeyPassword = keyPassword;
      args.push(cert);
    } else if (caFile) {
      args.push({ CAFile: caFile });
    }
    r = await T.App.LantrelConnectAnyConnect(...args);
  } catch (e) {
    set({ state: 'disconnected', message: { kind: 'error', text: e.message || String(e) } });
    return;
  }
  if (r && r.flag) {
    set({ state: 'connected', message: { kind: 'ok', text: 'connected to ' + gateway } });
    watchTunnel();
  } else {
    set({ state: 'disconnected', message: { kind: 'error', text: r ? String(r.data) : 'no answer' } });
  }
}

export async function disconnect() {
  if (get().state !== 'connected') return;
  clearInterval(watch);
  set({ state: 'disconnecting' });
  try {
    const r = await T.App.LantrelDisconnectAnyConnect();
    // The state says it is disconnected; only a failure needs words below the button.
    set({ message: r && r.flag ? null : { kind: 'error', text: 'disconnect: ' + (r ? String(r.data) : 'no answer') } });
  } finally {
    set({ state: 'disconnected', rate: { up: 0, down: 0 } });
  }
}

export async function speedTest(url) {
  const u = String(url || '').trim();
  if (!/^https?:\/\/\S+$/.test(u)) throw new Error('the speed test address must be an http or https URL');
  set({ speed: { testing: true }, form: { ...get().form, speedUrl: u } });
  const r = await T.App.LantrelMeasureSpeed(u, 5000, 3).catch((e) => ({ flag: false, data: e.message }));
  set({ speed: r && r.flag ? { ms: Number(r.data) } : { error: r ? String(r.data) : 'no answer' } });
}

export const clearVpnLogs = () => set({ logs: [] });
