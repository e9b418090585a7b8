// The page's state and everything it does with the application object: profiles on disk,
// the core's start and stop, the control API's streams, delays, settings and the tray.
import { parse as parseYaml } from 'yaml';
import { createStore } from '../shared/store.js';
import { vpn } from './vpn.js';
import { Controller } from '../shared/controller.js';
import {
  readProfileText, parseUserInfo, header, dispositionName, runConfig, newSecret, newId, checkOverrides,
} from '../shared/profile.js';

const DATA = 'data/tarnwell';
const PROFILES = `${DATA}/profiles.json`;
const SETTINGS = `${DATA}/settings.json`;
const profilePath = (id) => `${DATA}/profiles/${id}.yaml`;
const MODES = ['global', 'rule', 'direct'];  // the core's mode numbers, in order
const LOG_LIMIT = 2000;
const CHART_POINTS = 60;

export const DEFAULT_SETTINGS = {
  mixedPort: 7890,
  controllerPort: 9090,
  systemProxy: false,
  tun: false,
  testUrl: 'https://www.gstatic.com/generate_204',
  delayTimeout: 5000,
  logLevel: 'info',
  theme: 'system',  // 'system' (follows prefers-color-scheme), 'light' or 'dark'
};

export const store = createStore({
  ready: false,
  view: 'overview',
  env: null,
  settings: { ...DEFAULT_SETTINGS },
  autoStart: false,
  hasTray: false,     // a tray icon is shown: × hides the window to it
  profiles: [],
  currentId: '',
  running: false,
  busy: '',           // what the page is doing now ("starting", ...), empty when idle
  preparing: false,   // InitializeCore still runs (the page is usable meanwhile)
  mode: 'rule',
  controller: '',     // address of the running control API
  mixedPort: 0,
  groups: [],         // [{name, type, now, all}]
  proxyTypes: {},     // node name -> type
  delays: {},         // node name -> {ms, error, at (when measured), testing}
  batch: null,        // {total, done}
  connections: [],
  totals: { up: 0, down: 0 },
  traffic: [],        // [{up, down}] the last seconds
  logs: [],           // [{time, level, text}]
  logFilter: 'info',
  logSearch: '',      // text the log lines must hold (any case)
  logPaused: false,
  nodeSearch: '',     // text the node names must hold (any case)
  nodeSort: 'order',  // 'order' (as the profile lists them), 'delay' or 'name'
  rules: [],          // [{index, type, payload, proxy, hits}] of the running core
  notice: null,       // {kind: 'error'|'ok', text}
});

let T = null;           // the host (window.tarnwell or the test host)
let coreInit = Promise.resolve();  // InitializeCore of this launch, run behind the window
let ctl = null;         // the control API client while running
let stops = [];         // stream stop functions
let pollTimer = null;
let lastTray = '';

const set = (p) => store.set(p);
const get = () => store.get();

export function notify(kind, text) {
  const notice = { kind, text, at: Date.now() };
  set({ notice });
  setTimeout(() => { if (get().notice === notice) set({ notice: null }); }, kind === 'error' ? 12000 : 5000);
  if (kind === 'error' && T) T.Events.Emit('ui:log', text, 'error');
}

function flagData(r, what) {
  if (!r || !r.flag) throw new Error(`${what}: ${r ? r.data : 'no answer'}`);
  return r.data;
}

async function readText(path) {
  const r = await T.App.ReadFile(path, { Mode: 'Text' });
  return r.flag ? r.data : null;
}

async function writeText(path, text) {
  const folder = path.slice(0, path.lastIndexOf('/'));
  await T.App.MakeDir(folder);
  flagData(await T.App.WriteFile(path, text, { Mode: 'Text' }), 'saving ' + path);
}

async function readJson(path, fallback) {
  const text = await readText(path);
  if (text == null) return fallback;
  try { return JSON.parse(text); } catch { return fallback; }
}

async function saveProfiles() {
  const { profiles, currentId } = get();
  await writeText(PROFILES, JSON.stringify({ current: currentId, profiles }, null, 2));
}

export async function saveSettings(patch) {
  const settings = { ...get().settings, ...patch };
  set({ settings });
  await writeText(SETTINGS, JSON.stringify(settings, null, 2));
  return settings;
}

// ---- the colour scheme ----

let schemeQuery = null;

// The page's scheme: the one chosen in the settings, or the system's while "system" is chosen
// (followed as it changes).
export function applyTheme(theme = get().settings.theme) {
  if (typeof window === 'undefined' || !window.matchMedia) return;
  if (!schemeQuery) {
    schemeQuery = window.matchMedia('(prefers-color-scheme: dark)');
    schemeQuery.addEventListener('change', () => applyTheme());
  }
  const dark = theme === 'dark' || (theme !== 'light' && schemeQuery.matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}

export async function setTheme(theme) {
  await saveSettings({ theme });
  applyTheme(theme);
}

// ---- start-up ----

// A console line with the wall-clock time of a step of the launch, after the frame that shows
// it (bench/launch.py reads them from the window's console; nothing else depends on them).
function launchMark(step, extra = {}) {
  if (typeof window === 'undefined' || !window.requestAnimationFrame || typeof performance === 'undefined') return;
  requestAnimationFrame(() => setTimeout(() => {
    const origin = Math.round(performance.timeOrigin);
    console.info('tarnwell-launch ' + JSON.stringify({ step, at: Date.now(), pageOrigin: origin, ...extra }));
  }, 0));
}

export async function boot(host) {
  T = host;
  T.Events.On('torvane:proxy-delay-batch', onBatchEvent);
  T.Events.On('onMenuItemClick', (ev) => onTrayClick(ev).catch((e) => notify('error', e.message)));
  T.Events.On('onExitApp', () => exitApp());
  T.Events.On('onLaunchApp', () => T.App.ShowMainWindow());
  // Calls are answered before events flow (T.Ready settles a few frames after the first paint,
  // later still on a busy machine): the page asks what it needs at once and all together.
  const [env, saved, list, startup] = await Promise.all([
    T.App.GetEnv(''), readJson(SETTINGS, {}), readJson(PROFILES, { current: '', profiles: [] }), T.App.IsStartup(),
  ]);
  set({
    env,
    settings: { ...DEFAULT_SETTINGS, ...saved },
    profiles: Array.isArray(list.profiles) ? list.profiles : [],
    currentId: list.current || '',
  });
  applyTheme();
  T.App.IsAutoStartEnabled().then((on) => set({ autoStart: !!on })).catch(() => {});
  T.App.HasTray().then((on) => set({ hasTray: !!on })).catch(() => {});
  // The window is usable at once: the core's preparation (home folder, carried files, the
  // system network reset) goes on behind, the title chip says so, and a start waits for it.
  if (startup) {
    set({ preparing: true });
    const began = Date.now();
    coreInit = T.App.InitializeCore()
      .catch((e) => notify('error', 'preparing the core failed: ' + e.message))
      .finally(() => {
        set({ preparing: false });
        launchMark('prepared', { initializeCoreMs: Date.now() - began });
      });
  }
  set({ ready: true });
  launchMark('usable');
  syncTray();
  store.subscribe(() => syncTray());
  vpn.subscribe(() => syncTray());
}

// ---- profiles ----

export const currentProfile = () => get().profiles.find((p) => p.id === get().currentId) || null;

// A pasted text or a subscription body turned into a checked configuration text.
async function toConfig(body) {
  const read = readProfileText(body);
  if (!read) throw new Error('neither a configuration nor share links');
  let text = read.text;
  if (read.kind === 'links' || read.kind === 'nodes') {
    text = flagData(await T.App.TorvaneConvertShareLinks(text), read.kind === 'links' ? 'share links' : 'node list');
  }
  const v = await T.App.VerifyTorvaneConfig(text);
  if (!v.flag) throw new Error('the configuration is not valid: ' + v.data);
  return text;
}

async function addProfile(entry, text) {
  await writeText(profilePath(entry.id), text);
  const profiles = [...get().profiles.filter((p) => p.id !== entry.id), entry];
  set({ profiles, currentId: get().currentId || entry.id });
  await saveProfiles();
}

export async function importPasted(name, body) {
  const text = await toConfig(body);
  const entry = { id: newId(), name: name.trim() || 'Pasted profile', kind: 'local', updated: Date.now() };
  await addProfile(entry, text);
  notify('ok', `Profile "${entry.name}" added`);
  return entry;
}

async function fetchSubscription(url) {
  if (!/^https?:\/\//i.test(url)) throw new Error('a subscription address begins with http:// or https://');
  const r = await T.App.Requests('GET', url, { 'User-Agent': 'Tarnwell' }, '', { Redirect: true, Timeout: 20 });
  if (!r.flag) throw new Error('download failed: ' + r.body);
  if (r.status < 200 || r.status > 299) throw new Error(`the server answered ${r.status}`);
  return {
    text: await toConfig(r.body),
    usage: parseUserInfo(header(r.headers, 'subscription-userinfo')),
    name: dispositionName(header(r.headers, 'content-disposition')),
  };
}

export async function subscribe(name, url) {
  const got = await fetchSubscription(url.trim());
  const entry = {
    id: newId(), name: name.trim() || got.name || new URL(url).host, kind: 'subscription',
    url: url.trim(), usage: got.usage, updated: Date.now(),
  };
  await addProfile(entry, got.text);
  notify('ok', `Subscription "${entry.name}" added`);
  return entry;
}

export async function updateProfile(id) {
  const p = get().profiles.find((x) => x.id === id);
  if (!p || p.kind !== 'subscription') return;
  set({ busy: 'updating ' + p.name });
  try {
    const got = await fetchSubscription(p.url);
    await writeText(profilePath(id), got.text);
    set({ profiles: get().profiles.map((x) => (x.id === id ? { ...x, usage: got.usage, updated: Date.now() } : x)) });
    await saveProfiles();
    if (get().running && get().currentId === id) await reapply();
    notify('ok', `"${p.name}" updated`);
  } finally {
    set({ busy: '' });
  }
}

// A profile's text edited by hand: checked like a new one, then written over the old.
export async function saveProfileText(id, body) {
  const p = get().profiles.find((x) => x.id === id);
  if (!p) throw new Error('no such profile');
  const text = await toConfig(body);
  await writeText(profilePath(id), text);
  set({ profiles: get().profiles.map((x) => (x.id === id ? { ...x, updated: Date.now() } : x)) });
  await saveProfiles();
  if (get().running && get().currentId === id) await reapply();
  notify('ok', `"${p.name}" saved`);
}

// A profile's overrides (mixed port, DNS servers, test address), kept in the profile list so
// that an Update of a subscription, which replaces the text, keeps them.
export async function saveOverrides(id, overrides) {
  const p = get().profiles.find((x) => x.id === id);
  if (!p) throw new Error('no such profile');
  const clean = checkOverrides(overrides);
  set({ profiles: get().profiles.map((x) => (x.id === id ? { ...x, overrides: clean } : x)) });
  await saveProfiles();
  if (get().running && get().currentId === id) await reapply();
  notify('ok', `Overrides of "${p.name}" saved`);
}

// The delay test address: the chosen profile's own, else the settings'.
const testUrl = () => ((currentProfile() || {}).overrides || {}).testUrl || get().settings.testUrl;

export async function deleteProfile(id) {
  if (get().running && get().currentId === id) throw new Error('stop the core before deleting its profile');
  await T.App.RemoveFile(profilePath(id));
  const profiles = get().profiles.filter((p) => p.id !== id);
  set({ profiles, currentId: get().currentId === id ? (profiles[0] ? profiles[0].id : '') : get().currentId });
  await saveProfiles();
}

export async function chooseProfile(id) {
  batchRun++;  // results still coming belong to the profile left
  T.App.TorvaneCancelMeasureDelayBatch().catch(() => {});
  set({ currentId: id, delays: {}, batch: null });
  await saveProfiles();
  if (get().running) await reapply();
}

export async function profileText(id = get().currentId) {
  const text = id ? await readText(profilePath(id)) : null;
  if (text == null) throw new Error('no profile chosen');
  return text;
}

// Nodes of the chosen profile, for delay tests before the core runs.
export async function profileNodes() {
  try {
    const doc = parseYaml(await profileText());
    return (doc && Array.isArray(doc.proxies) ? doc.proxies : [])
      .filter((p) => p && p.name).map((p) => ({ name: String(p.name), type: String(p.type || '') }));
  } catch {
    return [];
  }
}

// ---- the core ----

let secret = '';

export async function start() {
  const p = currentProfile();
  if (!p) throw new Error('choose or add a profile first');
  const s = get().settings;
  set({ busy: 'starting' });
  try {
    await coreInit;
    secret = newSecret();  // held only here and in the text the core runs
    const text = runConfig(await profileText(p.id), { secret, logLevel: s.logLevel, overrides: p.overrides });
    const port = (p.overrides && p.overrides.mixedPort) || s.mixedPort;
    await T.App.TorvaneReopenCacheDB();
    if (s.tun) await T.App.EnsureCorePermission();
    await T.App.TorvanePresetTunEnabled(!!s.tun);
    const r = await T.App.TorvaneRunWithConfigData(text, port, false, `127.0.0.1:${s.controllerPort}`);
    if (!r.flag) throw new Error('the core did not start: ' + r.data);
    await connectController();
    if (s.tun) {
      const t = await T.App.TorvaneSetTunEnabledWithConfigData('', true, get().controller);
      if (!t.flag) notify('error', 'TUN: ' + t.data);
      await connectController();
    }
    await applySystemProxy();
    notify('ok', `Running "${p.name}" on port ${get().mixedPort}`);
  } catch (e) {
    await T.App.TorvaneSuspendCore().catch(() => {});
    closeStreams();
    set({ running: false, controller: '' });
    throw e;
  } finally {
    set({ busy: '' });
  }
}

async function connectController() {
  closeStreams();
  const addr = flagData(await T.App.TorvaneGetControllerAddress(), 'control API');
  ctl = new Controller(addr, secret);
  const cfg = await ctl.configs();
  set({
    running: true, controller: addr, mixedPort: cfg['mixed-port'] || 0,
    mode: String(cfg.mode || 'rule').toLowerCase(), traffic: [],
  });
  stops.push(ctl.stream('/traffic', (m) => {
    const traffic = [...get().traffic, { up: m.up || 0, down: m.down || 0 }].slice(-CHART_POINTS);
    set({ traffic });
  }));
  stops.push(ctl.stream('/logs', onLog, { query: { level: 'debug' } }));
  const poll = async () => {
    try {
      const c = await ctl.connections();
      set({
        connections: Array.isArray(c.connections) ? c.connections : [],
        totals: { up: c.uploadTotal || 0, down: c.downloadTotal || 0 },
      });
    } catch { /* the next poll tries again */ }
  };
  pollTimer = setInterval(poll, 1000);
  await Promise.all([poll(), refreshProxies()]);
}

function closeStreams() {
  for (const stop of stops) stop();
  stops = [];
  clearInterval(pollTimer);
  pollTimer = null;
}

// Log lines are gathered and handed to the view a few times a second: a busy core logs
// thousands of lines a second, and a render per line would stall the page.
let pendingLogs = [];
let logTimer = null;

function flushLogs() {
  logTimer = null;
  const logs = [...get().logs, ...pendingLogs];
  pendingLogs = [];
  set({ logs: logs.length > LOG_LIMIT ? logs.slice(-LOG_LIMIT) : logs });
}

function onLog(m) {
  if (get().logPaused) return;
  const level = String(m.type || 'info').toLowerCase();
  pendingLogs.push({ time: Date.now(), level, text: String(m.payload || '') });
  if (pendingLogs.length > LOG_LIMIT) pendingLogs = pendingLogs.slice(-LOG_LIMIT);
  if (!logTimer) logTimer = setTimeout(flushLogs, 200);
}

export async function stop() {
  set({ busy: 'stopping' });
  try {
    closeStreams();
    if (get().settings.systemProxy) await T.App.SetSystemProxy(false, '').catch(() => {});
    // The adapter goes first: a suspended core keeps it, and the machine's traffic with it.
    if (get().settings.tun && get().controller) {
      await T.App.TorvaneSetTunEnabledWithConfigData('', false, get().controller).catch(() => {});
    }
    await T.App.TorvaneSuspendCore();
    ctl = null;
    secret = '';
    set({ running: false, controller: '', connections: [], traffic: [], groups: [], rules: [] });
    notify('ok', 'Stopped');
  } finally {
    set({ busy: '' });
  }
}

// The chosen profile into the running core (after a switch or an update).
async function reapply() {
  await stop();
  await start();
}

export async function setMode(mode) {
  const n = MODES.indexOf(mode);
  if (n < 0) return;
  await T.App.TorvaneSwitchMode(n);
  set({ mode });
  if (get().running) await T.App.TorvaneCloseAllConnections();
}

export async function refreshProxies() {
  if (!ctl) return;
  const data = await ctl.proxies();
  const all = data.proxies || {};
  const groups = [];
  const proxyTypes = {};
  for (const [name, p] of Object.entries(all)) {
    proxyTypes[name] = p.type;
    if (Array.isArray(p.all)) groups.push({ name, type: p.type, now: p.now || '', all: p.all });
  }
  // The newest measurement of each node is shown, whoever made it: the core's health checks
  // (history) replace the page's own results only when they are newer.
  const delays = { ...get().delays };
  for (const [name, p] of Object.entries(all)) {
    const h = Array.isArray(p.history) && p.history.length ? p.history[p.history.length - 1] : null;
    if (!h) continue;
    const cur = delays[name];
    const at = Date.parse(String(h.time || '').replace(/(\.\d{3})\d+/, '$1')) || 0;
    if (cur && (cur.testing || cur.at >= at)) continue;
    delays[name] = { ms: h.delay || 0, error: h.delay ? '' : 'the health check failed', at };
  }
  // GLOBAL last: it holds every node and only matters in global mode.
  groups.sort((a, b) => (a.name === 'GLOBAL') - (b.name === 'GLOBAL'));
  set({ groups, proxyTypes, delays });
}

// The running core's rules with their hit counts (the control API's /rules).
export async function refreshRules() {
  if (!ctl) return;
  const data = await ctl.get('/rules');
  const rules = (Array.isArray(data.rules) ? data.rules : []).map((r, i) => ({
    index: r.index ?? i, type: String(r.type || ''), payload: String(r.payload ?? ''), proxy: String(r.proxy || ''),
    hits: r.extra && Number.isFinite(r.extra.hitCount) ? r.extra.hitCount : null,
  }));
  set({ rules });
}

export async function selectNode(group, name) {
  await ctl.select(group, name);
  await refreshProxies();
  await T.App.TorvaneCloseAllConnections();
}

export async function closeConnection(id) {
  await ctl.closeConnection(id);
  set({ connections: get().connections.filter((c) => c.id !== id) });
}

export async function closeAllConnections() {
  await T.App.TorvaneCloseAllConnections();
  set({ connections: [] });
}

// ---- delays ----

let batchRun = 0;  // the batch the events and runtime results belong to

function measured(name, ms, error, run) {
  if (run !== batchRun) return;
  const b = get().batch;
  set({
    delays: { ...get().delays, [name]: { ms: Number(ms) || 0, error: error || '', at: Date.now() } },
    batch: b ? { ...b, done: b.total ? Math.min(b.total, b.done + 1) : b.done + 1 } : b,
  });
}

function onBatchEvent(name, ms, error) {
  measured(name, ms, error, batchRun);
}

// Names the running core shows beside the profile's nodes: DIRECT and the groups (a group's
// delay is that of its current choice). REJECT and its kin carry no traffic to measure.
const UNMEASURED = new Set(['REJECT', 'REJECT-DROP', 'PASS', 'COMPATIBLE']);

function runtimeTargets(nodes) {
  const { running, groups, mode } = get();
  if (!running) return [];
  const known = new Set(nodes);
  const out = new Set(['DIRECT']);
  for (const g of groups) {
    if (g.name === 'GLOBAL' && mode !== 'global') continue;
    out.add(g.name);
    for (const n of g.all) if (!known.has(n)) out.add(n);
  }
  return [...out].filter((n) => !known.has(n) && !UNMEASURED.has(n));
}

export async function testAllDelays() {
  const s = get().settings;
  const text = await profileText();
  const run = ++batchRun;
  // The first results can arrive before the call's answer (a refused node fails at once): the
  // count starts before it, the total follows.
  set({ batch: { total: 0, done: 0 } });
  const r = await T.App.TorvaneMeasureDelayBatchWithConfig(text, testUrl(), s.delayTimeout, 1);
  if (!r || !r.flag) set({ batch: null });
  const total = flagData(r, 'delay test').total;
  if (run !== batchRun) return;
  set({ batch: { ...get().batch, total } });
  const extra = runtimeTargets((await profileNodes()).map((n) => n.name));
  if (run !== batchRun) return;
  set({ batch: { ...get().batch, total: total + extra.length } });
  for (const name of extra) {
    T.App.TorvaneMeasureRuntimeDelay(name, testUrl(), s.delayTimeout, 1)
      .then((x) => measured(name, x.flag ? x.data : 0, x.flag ? '' : String(x.data), run))
      .catch((e) => measured(name, 0, e.message, run));
  }
}

export async function cancelDelays() {
  batchRun++;
  await T.App.TorvaneCancelMeasureDelayBatch();
  set({ batch: null });
}

export async function testDelay(name) {
  const s = get().settings;
  set({ delays: { ...get().delays, [name]: { ...(get().delays[name] || {}), testing: true } } });
  const r = get().running
    ? await T.App.TorvaneMeasureRuntimeDelay(name, testUrl(), s.delayTimeout, 1)
    : await T.App.TorvaneMeasureDelayWithConfig(await profileText(), name, testUrl(), s.delayTimeout, 1);
  const at = Date.now();
  set({ delays: { ...get().delays, [name]: r.flag ? { ms: r.data, error: '', at } : { ms: 0, error: String(r.data), at } } });
}

// ---- settings ----

async function applySystemProxy() {
  const { settings, running, mixedPort } = get();
  if (!running) return;
  const r = await T.App.SetSystemProxy(!!settings.systemProxy && !settings.tun, `127.0.0.1:${mixedPort}`);
  if (!r.flag && settings.systemProxy) notify('error', 'system proxy: ' + r.data);
}

export async function setSystemProxy(on) {
  await saveSettings({ systemProxy: on });
  if (!get().running) return;
  if (on) await applySystemProxy();
  else await T.App.SetSystemProxy(false, '');
}

export async function setTun(on) {
  if (on) await T.App.EnsureCorePermission();
  await saveSettings({ tun: on });
  if (!get().running) return;
  const mode = get().mode;
  const r = await T.App.TorvaneSetTunEnabledWithConfigData('', on, get().controller);
  await connectController();
  // The switch applies the profile's text again, mode included: the mode chosen stays.
  if (get().mode !== mode) await setMode(mode);
  await applySystemProxy();
  if (!r.flag) {
    await saveSettings({ tun: false });
    throw new Error('TUN: ' + r.data);
  }
}

export async function setAutoStart(on) {
  if (on) await T.App.EnableAutoStart();
  else await T.App.DisableAutoStart();
  set({ autoStart: !!(await T.App.IsAutoStartEnabled()) });
}

// ---- window and tray ----

// Selector groups with their members, kept small: the shell refuses a tree over 4096 nodes.
function trayGroups() {
  const { running, groups } = get();
  if (!running) return [];
  return groups.filter((g) => g.type === 'Selector' && g.name !== 'GLOBAL').slice(0, 12).map((g) => ({
    type: 'item', text: g.name, children: g.all.slice(0, 60).map((n) => ({
      type: 'item', text: n, checked: g.now === n,
      event: `tray:node:${encodeURIComponent(g.name)}:${encodeURIComponent(n)}`,
    })),
  }));
}

function trayMenu() {
  const { running, mode, settings } = get();
  const groups = trayGroups();
  return [
    { type: 'item', text: 'Show', event: 'tray:show' },
    { type: 'separator' },
    { type: 'item', text: running ? 'Stop' : 'Start', event: 'tray:toggle' },
    {
      type: 'item', text: 'Mode', children: MODES.map((m) => ({
        type: 'item', text: m[0].toUpperCase() + m.slice(1), event: 'tray:mode:' + m, checked: mode === m,
      })),
    },
    { type: 'item', text: 'System proxy', event: 'tray:sysproxy', checked: !!settings.systemProxy },
    ...(vpn.get().state === 'connected' ? [{ type: 'item', text: 'SSL VPN connected', event: 'tray:sslvpn', checked: true }] : []),
    ...(groups.length ? [{ type: 'separator' }, ...groups] : []),
    { type: 'separator' },
    { type: 'item', text: 'Exit', event: 'tray:exit' },
  ];
}

function syncTray() {
  if (!T || !get().ready) return;
  const menu = trayMenu();
  const { running, mode } = get();
  const vpnUp = vpn.get().state === 'connected';
  const key = JSON.stringify([menu, running, mode, vpnUp]);
  if (key === lastTray) return;
  lastTray = key;
  const tooltip = (running ? `Tarnwell — running (${mode})` : 'Tarnwell — stopped') + (vpnUp ? ' · SSL VPN connected' : '');
  T.App.UpdateTrayAndMenus({ tooltip }, menu).catch(() => {});
}

async function onTrayClick(event) {
  if (event === 'tray:show') return T.App.ShowMainWindow();
  if (event === 'tray:toggle') return get().running ? stop() : start();
  if (event.startsWith('tray:mode:')) return setMode(event.slice('tray:mode:'.length));
  if (event === 'tray:sysproxy') return setSystemProxy(!get().settings.systemProxy);
  if (event === 'tray:exit') return exitApp();
  if (event === 'tray:sslvpn') return Promise.all([T.App.ShowMainWindow(), set({ view: 'sslvpn' })]);
  if (event.startsWith('tray:node:')) {
    const [group, name] = event.slice('tray:node:'.length).split(':').map(decodeURIComponent);
    if (get().running && group && name) return selectNode(group, name);
  }
  return undefined;
}

// The title bar's ×: hidden to the tray when there is one; without one a hidden window could
// not be brought back, so the user is asked whether to quit instead.
export async function closeWindow(ask = (text) => window.confirm(text)) {
  const rt = T && T.Runtime;
  if (get().hasTray) return rt && rt.WindowHide();
  if (ask('There is no tray icon to bring the window back from. Quit Tarnwell?')) return exitApp();
  return undefined;
}

export async function exitApp() {
  try {
    if (get().running) await stop();
  } finally {
    await T.App.ExitApp();
  }
}

export const runtime = () => T && T.Runtime;
export const modes = MODES;
