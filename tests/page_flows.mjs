// The page's flows in headless Chromium (puppeteer-core, Debian's browser), driven from
// tarnwell_page_test.py, which starts the peers and passes their addresses in FLOWS (JSON).
// This script starts tarnwell-bridge with its page host, drives the page like a user and
// prints one JSON line per check: {"check": name, "ok": bool, "detail": text}.
import { spawn, execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const cfg = JSON.parse(process.env.FLOWS);
const require = createRequire(path.join(cfg.ui, 'package.json'));
const puppeteer = require('puppeteer-core');

const report = (check, ok, detail = '') => {
  process.stdout.write(JSON.stringify({ check, ok: !!ok, detail: String(detail).slice(0, 600) }) + '\n');
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(fn, timeout = 10000, step = 100) {
  const end = Date.now() + timeout;
  for (;;) {
    let v;
    try { v = await fn(); } catch { v = undefined; }
    if (v) return v;
    if (Date.now() > end) return v;
    await sleep(step);
  }
}

function curl(args, timeout = 10) {
  return new Promise((resolve) => {
    execFile('curl', ['-s', '-m', String(timeout), ...args], { encoding: 'utf8' }, (err, stdout) => {
      resolve({ code: err ? (err.code ?? 1) : 0, body: stdout });
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

function gsettings(key, sub = '') {
  const schema = sub ? `org.gnome.system.proxy.${sub}` : 'org.gnome.system.proxy';
  return new Promise((resolve) => execFile('gsettings', ['get', schema, key], { encoding: 'utf8' },
    (err, out) => resolve(err ? '' : out.trim())));
}

const readLog = (file) => { try { return readFileSync(file, 'utf8'); } catch { return ''; } };

// ---- the bridge with its page host ----

class Bridge {
  constructor(extra = [], base = cfg.base) {
    this.proc = spawn(cfg.bridge, ['--base-path', base, '--carried', cfg.carried,
      '--time-server', cfg.timeServer, '--websocket', cfg.page, ...extra], { stdio: ['pipe', 'pipe', 'pipe'], env: process.env });
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let m;
      try { m = JSON.parse(line); } catch { return; }
      this.lines.push(m);
      for (const w of [...this.waiters]) if (w.test(m)) { w.resolve(m); this.waiters.splice(this.waiters.indexOf(w), 1); }
    });
    this.proc.stderr.on('data', (d) => { if (process.env.FLOWS_VERBOSE) process.stderr.write(d); });
  }
  next(test, timeout = 15000) {
    const found = this.lines.find(test);
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => {
      const w = { test, resolve };
      this.waiters.push(w);
      setTimeout(() => { const i = this.waiters.indexOf(w); if (i >= 0) { this.waiters.splice(i, 1); resolve(null); } }, timeout);
    });
  }
  send(obj) { this.proc.stdin.write(JSON.stringify(obj) + '\n'); }
  lastTray() { return [...this.lines].reverse().find((m) => m.tray); }
  close() {
    this.proc.stdin.end();
    return new Promise((r) => {
      const t = setTimeout(() => { this.proc.kill('SIGKILL'); r(); }, 15000);
      this.proc.on('exit', () => { clearTimeout(t); r(); });
    });
  }
}

// ---- page helpers ----

let page;
const $ = (sel) => page.$(sel);
const click = async (sel) => { await page.waitForSelector(sel, { timeout: 10000 }); await page.click(sel); };
const text = (sel) => page.$eval(sel, (e) => e.textContent).catch(() => '');
const attr = (sel, a) => page.$eval(sel, (e, a) => e.getAttribute(a), a).catch(() => null);
const view = async (id) => { await click(`[data-view="${id}"]`); await page.waitForSelector(`[data-test="view-${id}"]`); };
async function typeInto(sel, value) {
  await page.waitForSelector(sel);
  await page.$eval(sel, (e) => { e.value = ''; });
  await page.focus(sel);
  // Long texts go in whole; keystrokes would take seconds.
  await page.$eval(sel, (e, v) => { e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); }, value);
}
async function notice(kind, timeout = 15000) {
  const el = await page.waitForSelector(`[data-test="notice-${kind}"]`, { timeout }).catch(() => null);
  if (!el) return '';
  const t = await el.evaluate((e) => e.textContent);
  await el.evaluate((e) => e.click());
  return t;
}
const shot = async (name) => {
  if (!cfg.shots) return;
  await page.$$eval('.notice', (es) => es.forEach((e) => e.click()));
  await sleep(100);
  mkdirSync(cfg.shots, { recursive: true });
  await page.screenshot({ path: path.join(cfg.shots, `page-${name}.png`) });
};

// ---- the flows ----

async function hostile(bridge, origin, token) {
  // Another web page (another origin) with the right token is refused; so is the page's own
  // origin with a wrong token.
  const foreign = await page.browser().newPage();
  await foreign.goto(cfg.foreign);
  const tryOpen = (p, url) => p.evaluate((u) => new Promise((resolve) => {
    const ws = new WebSocket(u);
    ws.onopen = () => resolve('open');
    ws.onerror = () => resolve('refused');
    setTimeout(() => resolve('timeout'), 5000);
  }), url);
  const wsUrl = origin.replace('http:', 'ws:') + '/bridge?token=';
  report('a foreign page cannot open the bridge socket', (await tryOpen(foreign, wsUrl + token)) === 'refused');
  await foreign.close();
  report('a wrong token is refused', (await tryOpen(page, wsUrl + 'f'.repeat(64))) === 'refused');
  report('the right token from the page opens it', (await tryOpen(page, wsUrl + token)) === 'open');
}

// TUN (as root, in the test's network namespace): a program without proxy settings is carried
// by the adapter and listed among the connections.
async function tunFlow() {
  const links = () => new Promise((resolve) => execFile('ip', ['-o', 'link'], { encoding: 'utf8' },
    (err, out) => resolve(err ? '' : out.trim().split('\n').map((l) => l.split(':')[1].trim().split('@')[0]).sort().join(','))));
  const before = await links();
  await view('profiles');
  await typeInto('[data-test="profile-name"]', 'Direct');
  await typeInto('[data-test="profile-text"]', cfg.profile);
  await click('[data-test="profile-add"]');
  report('TUN: the profile is added', (await notice('ok')).includes('Direct'));
  await view('settings');
  await page.$eval('[data-test="tun"]', (e) => e.click());
  report('TUN: switched on in the settings', await until(() => page.$eval('[data-test="tun"]', (e) => e.checked), 5000));
  await click('[data-test="power"]');
  report('TUN: the core starts with the adapter', await until(async () => /Running/.test(await text('[data-test="status"]')), 30000),
    await text('[data-test="status"]'));
  const download = curl(['-o', '/dev/null', '-w', '%{size_download}', cfg.tun.url], 30);
  await view('connections');
  const row = `[data-host="${cfg.tun.host}"]`;
  const listed = await page.waitForSelector(row, { timeout: 10000 }).catch(() => null);
  report('TUN: a curl without proxy settings is listed', listed);
  if (listed) {
    const cells = await page.$eval(row, (e) => [...e.children].map((c) => c.textContent));
    report('  sent DIRECT', cells[2] === 'DIRECT', JSON.stringify(cells));
    await click(`${row} [data-test="close"]`);
  }
  const ended = await Promise.race([download, sleep(10000).then(() => null)]);
  report('TUN: closing it ends the download', ended && ended.code !== 0, JSON.stringify(ended));
  report('  the adapter is up while it runs', (await links()) !== before, await links());
  await click('[data-test="power"]');
  report('TUN: stop', await until(async () => /Stopped/.test(await text('[data-test="status"]')), 10000));
  report('  removes the adapter', await until(async () => (await links()) === before, 5000), `${before} / ${await links()}`);
}

// A desktop without a tray host: × asks whether to quit, since a hidden window could not be
// brought back; declining leaves the window as it is.
async function noTray(browser) {
  const base = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-notray-'));
  const bridge = new Bridge(['--no-tray'], base);
  const main = page;
  try {
    const hello = await bridge.next((m) => m.websocket);
    page = await browser.newPage();
    await page.goto(hello.websocket);
    await page.waitForSelector('[data-ready="1"]', { timeout: 20000 });
    await until(async () => (await attr('[data-test="close"]', 'title')) === 'Quit', 5000);
    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
    await click('[data-test="close"]');
    report('without a tray, × asks whether to quit', await until(() => /Quit Tarnwell\?/.test(asked), 5000), asked);
    report('  declined, the page stays', !!(await $('[data-ready="1"]')));
    await page.close();
  } finally {
    page = main;
    await bridge.close();
    rmSync(base, { recursive: true, force: true });
  }
}

async function main() {
  const bridge = new Bridge();
  const hello = await bridge.next((m) => m.websocket);
  if (!hello) { report('the bridge serves the page', false, 'no websocket line'); return; }
  const profileDir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: cfg.chromium,
    headless: true,
    userDataDir: profileDir,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--window-size=1180,760'],
    defaultViewport: { width: 1180, height: 760 },
  });
  try {
    page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const opened = Date.now();
    await page.goto(hello.websocket);
    const ready = await page.waitForSelector('[data-ready="1"]', { timeout: 20000 }).catch(() => null);
    // Start is offered once the page is ready: InitializeCore no longer waits for the clock.
    report(`the page becomes ready (${Date.now() - opened} ms after it was opened)`, ready);
    if (!ready) return;
    report('  with Start offered', !(await page.$eval('[data-test="power"]', (e) => e.disabled)));
    const prepared = await until(async () => /Stopped/.test(await text('[data-test="status"]')), 30000);
    report(`  the core's preparation ends behind it (${Date.now() - opened} ms after the page opened)`, prepared,
      await text('[data-test="status"]'));
    if (cfg.tun) {
      await tunFlow();
      return;
    }
    await hostile(bridge, hello.origin, hello.token);

    // Profiles: a pasted configuration, share links, a bad text, a subscription.
    await view('profiles');
    await typeInto('[data-test="profile-name"]', 'Local nodes');
    await typeInto('[data-test="profile-text"]', cfg.profile);
    await click('[data-test="profile-add"]');
    report('a pasted configuration is added', (await notice('ok')).includes('Local nodes'));
    await typeInto('[data-test="profile-text"]', 'hello there');
    await click('[data-test="profile-add"]');
    report('a text that is no profile is refused with a reason', /neither a configuration/.test(await notice('error')));
    await typeInto('[data-test="profile-text"]', cfg.profile.replace('proxy-groups:', 'proxy-groups:\n  - {name: bad, type: select, proxies: [nowhere]}'));
    await click('[data-test="profile-add"]');
    report('a configuration the core refuses is not added', /not valid/.test(await notice('error')));
    await typeInto('[data-test="profile-name"]', 'Links');
    await typeInto('[data-test="profile-text"]', cfg.links);
    await click('[data-test="profile-add"]');
    report('share links are converted into a profile', (await notice('ok')).includes('Links'));
    // A bare YAML node list gets groups and rules around its nodes, as links do.
    await typeInto('[data-test="profile-name"]', 'Node list');
    await typeInto('[data-test="profile-text"]', 'proxies:\n  - {name: listed, type: socks5, server: 127.0.0.1, port: 9}\n');
    await click('[data-test="profile-add"]');
    report('a YAML node list becomes a profile', (await notice('ok')).includes('Node list'));
    const listed = await until(() => {
      const list = JSON.parse(readLog(path.join(cfg.base, 'data/tarnwell/profiles.json')) || '{}');
      const p = (list.profiles || []).find((x) => x.name === 'Node list');
      return p && readLog(path.join(cfg.base, `data/tarnwell/profiles/${p.id}.yaml`));
    }, 3000);
    report('  with the Proxy group and a rule that uses it', listed && /name: Proxy/.test(listed) && /MATCH,Proxy/.test(listed),
      String(listed).slice(0, 300));
    await click('[data-profile="Node list"] [data-test="delete"]');
    await until(async () => !(await $('[data-profile="Node list"]')));
    await click('[data-test="tab-subscribe"]');
    await typeInto('[data-test="profile-name"]', '');
    await typeInto('[data-test="subscription-url"]', cfg.subscription);
    await click('[data-test="subscribe"]');
    report('a subscription is added', /Subscription .* added/.test(await notice('ok')));
    const usage = await page.$eval('[data-profile="Remote nodes"] [data-test="usage"]',
      (e) => [e.dataset.used, e.dataset.total, e.textContent]).catch(() => null);
    report('  named by its header, with usage and expiry from the usage header',
      usage && usage[0] === String(cfg.usage.used) && usage[1] === String(cfg.usage.total) && usage[2].includes(cfg.usage.expiry),
      JSON.stringify(usage));
    await click('[data-profile="Remote nodes"] [data-test="update"]');
    report('  and updated', /updated/.test(await notice('ok')));
    // The subscription's overrides: a bad port refused, good ones kept through an Update.
    await click('[data-profile="Remote nodes"] [data-test="overrides-open"]');
    await typeInto('[data-test="ov-mixed-port"]', '99999');
    await click('[data-test="ov-save"]');
    report('an override port out of range is refused', /not a port/.test(await notice('error')));
    await typeInto('[data-test="ov-mixed-port"]', '17891');
    await typeInto('[data-test="ov-dns"]', '127.0.0.1, tls://dns.test');
    await typeInto('[data-test="ov-test-url"]', cfg.delayUrl);
    await click('[data-test="ov-save"]');
    report('a subscription\'s overrides are saved', /Overrides of "Remote nodes" saved/.test(await notice('ok')));
    await click('[data-profile="Remote nodes"] [data-test="update"]');
    report('  the subscription is updated again', /updated/.test(await notice('ok')));
    const remote = () => {
      try { return JSON.parse(readLog(path.join(cfg.base, 'data/tarnwell/profiles.json'))).profiles.find((p) => p.name === 'Remote nodes'); } catch { return null; }
    };
    const ov = (remote() || {}).overrides;
    report('  and keeps its overrides', ov && ov.mixedPort === 17891 && JSON.stringify(ov.dns) === '["127.0.0.1","tls://dns.test"]' &&
      ov.testUrl === cfg.delayUrl, JSON.stringify(remote()));
    await click('[data-profile="Remote nodes"] [data-test="overrides-open"]');
    const shownOv = await until(async () => {
      const v = await page.$eval('[data-test="ov-dns"]', (e) => e.value).catch(() => '');
      return v ? [await page.$eval('[data-test="ov-mixed-port"]', (e) => e.value), v] : null;
    }, 5000);
    report('  the form shows them again', JSON.stringify(shownOv) === '["17891","127.0.0.1, tls://dns.test"]', JSON.stringify(shownOv));
    await click('[data-test="ov-cancel"]');
    await click('[data-profile="Links"] [data-test="delete"]');
    report('a profile is deleted', await until(async () => !(await $('[data-profile="Links"]'))));
    const onDisk = () => {
      try { return JSON.parse(readLog(path.join(cfg.base, 'data/tarnwell/profiles.json'))).profiles.map((p) => p.name).join(','); } catch { return ''; }
    };
    report('  the profile list on disk follows', await until(() => onDisk() === 'Local nodes,Remote nodes', 3000), onDisk());
    await click('[data-profile="Local nodes"]');
    // Editing by hand: a broken text is refused and the stored one stays; a good one is saved.
    await click('[data-profile="Local nodes"] [data-test="edit-open"]');
    const shown = await until(async () => (await page.$eval('[data-test="edit-text"]', (e) => e.value).catch(() => '')), 5000);
    report('editing shows the stored text', shown && shown.includes('name: g1'), shown);
    await typeInto('[data-test="edit-text"]', shown.replace('MATCH,g1', 'MATCH,nowhere'));
    await click('[data-test="edit-save"]');
    report('  a text the core refuses is not saved', /not valid/.test(await notice('error')) &&
      readdirSync(path.join(cfg.base, 'data/tarnwell/profiles')).some((f) =>
        readLog(path.join(cfg.base, 'data/tarnwell/profiles', f)).includes('MATCH,g1')));
    await typeInto('[data-test="edit-text"]', '# edited by hand\n' + shown);
    await click('[data-test="edit-save"]');
    report('  a good text is saved', /saved/.test(await notice('ok')) && readdirSync(path.join(cfg.base, 'data/tarnwell/profiles'))
      .some((f) => readLog(path.join(cfg.base, 'data/tarnwell/profiles', f)).startsWith('# edited by hand')));
    await shot('profiles');

    // Settings: the delay test address, a bad port refused.
    await view('settings');
    await typeInto('[data-test="set-test-url"]', cfg.delayUrl);
    await typeInto('[data-test="set-mixed-port"]', '70000');
    await click('[data-test="save-settings"]');
    report('a port out of range is refused', /not a port/.test(await notice('error')));
    await typeInto('[data-test="set-mixed-port"]', String(cfg.mixed));
    await typeInto('[data-test="set-controller-port"]', String(cfg.controller));
    await typeInto('[data-test="set-delay-timeout"]', '3000');
    await click('[data-test="save-settings"]');
    report('settings are saved', /Saved/.test(await notice('ok')));
    const entry = path.join(cfg.xdgConfig, 'autostart', 'vpn.for.tarnwell.desktop');
    const exists = () => { try { readFileSync(entry); return true; } catch { return false; } };
    await page.$eval('[data-test="auto-start"]', (e) => e.click());
    report('auto-start on writes the session entry', await until(async () => exists() &&
      (await page.$eval('[data-test="auto-start"]', (e) => e.checked)), 5000));
    await page.$eval('[data-test="auto-start"]', (e) => e.click());
    report('  and off removes it', await until(async () => !exists() &&
      !(await page.$eval('[data-test="auto-start"]', (e) => e.checked)), 5000));
    await shot('settings');

    // Delays before the start, from the profile: both live nodes answer, the dead one fails.
    await view('proxies');
    await click('[data-test="test-all"]');
    const delays = await until(async () => {
      const got = await page.$$eval('[data-node] .delay', (es) => es.map((e) => [e.closest('[data-node]').dataset.node,
        e.dataset.delay, e.dataset.error]));
      return got.length === 3 && got.every((d) => d[1] !== '') ? got : null;
    }, 15000);
    const by = Object.fromEntries((delays || []).map((d) => [d[0], d]));
    report('delays measured for both live nodes', by.socks && Number(by.socks[1]) > 0 && by.http && Number(by.http[1]) > 0,
      JSON.stringify(delays));
    report('the dead node shows an error', by.dead && by.dead[1] === '0' && by.dead[2] !== '', JSON.stringify(by.dead));
    const classes = await page.$$eval('[data-node] .delay', (es) => Object.fromEntries(es.map((e) =>
      [e.closest('[data-node]').dataset.node, e.className])));
    report('  delay colours: fast, slow or failed', /\b(good|slow)\b/.test(classes.socks) && /\bbad\b/.test(classes.dead),
      JSON.stringify(classes));
    // Search and sort: by delay the dead node goes last; a search keeps only the matching names.
    const order = () => page.$$eval('.nodes [data-node]', (es) => es.map((e) => e.dataset.node));
    await page.select('[data-test="node-sort"]', 'delay');
    const sorted = await until(async () => { const o = await order(); return o[o.length - 1] === 'dead' ? o : null; }, 3000);
    const fast = Number(by.socks && by.socks[1]) <= Number(by.http && by.http[1]) ? 'socks' : 'http';
    report('sorted by delay: the fastest first, the failed one last', sorted && sorted[0] === fast, JSON.stringify(await order()));
    await typeInto('[data-test="node-search"]', 'TP');
    report('a node search keeps the matching names', await until(async () => JSON.stringify(await order()) === '["http"]', 3000),
      JSON.stringify(await order()));
    await typeInto('[data-test="node-search"]', '');
    await page.select('[data-test="node-sort"]', 'order');

    // Start.
    await click('[data-test="power"]');
    report('the core starts', await until(async () => /Running/.test(await text('[data-test="status"]')), 20000),
      await text('[data-test="status"]'));
    report('  listening on the chosen port', await portOpen(cfg.mixed));
    const bare = await fetch(`http://127.0.0.1:${cfg.controller}/proxies`).then((x) => x.status).catch((e) => e.message);
    const guessed = await fetch(`http://127.0.0.1:${cfg.controller}/proxies`, { headers: { Authorization: 'Bearer ' } })
      .then((x) => x.status).catch((e) => e.message);
    report('  its control API wants the page\'s secret', bare === 401 && guessed === 401, `${bare} ${guessed}`);
    const stored = readdirSync(path.join(cfg.base, 'data/tarnwell/profiles')).map((f) =>
      readLog(path.join(cfg.base, 'data/tarnwell/profiles', f))).join('\n');
    report('  the secret is written to no profile', stored.length > 0 && !/^secret:/m.test(stored));
    const tray = await until(() => {
      const t = bridge.lastTray();
      return t && t.tray.some((i) => i.text === 'Stop') ? t : null;
    }, 5000);
    report('the tray menu follows (Stop offered)', tray, JSON.stringify(bridge.lastTray()));

    // The system proxy, as other programs read it (GSettings' keyfile backend).
    if (cfg.gsettings) {
      await view('settings');
      await page.$eval('[data-test="system-proxy"]', (e) => e.click());
      const mode = await until(async () => (await gsettings('mode')) === "'manual'", 5000);
      report('the system proxy switch sets the desktop proxy', mode && (await gsettings('port', 'http')) === String(cfg.mixed),
        `${await gsettings('mode')} ${await gsettings('host', 'http')}:${await gsettings('port', 'http')}`);
      report('  and the tray checks it', await until(() => {
        const t = bridge.lastTray();
        return t && t.tray.some((i) => i.text === 'System proxy' && i.checked);
      }, 5000));
    }

    // Delays while running: the failed health check of "auto" shows once the page reads the
    // groups again (a choice does); "Test all" then measures the nodes, DIRECT and the groups,
    // and a later choice keeps those newer results.
    await view('proxies');
    const shownDelay = (group, node) => page.$eval(`[data-group="${group}"] [data-node="${node}"] .delay`,
      (e) => [Number(e.dataset.delay), e.dataset.error]).catch(() => null);
    const checked = await until(async () => {
      await page.click('[data-group="g1"] [data-node="socks"] b');
      const d = await shownDelay('g1', 'socks');
      return d && d[0] === 0 && d[1] !== '' ? d : null;
    }, 30000, 1000);
    report('the health check\'s failure shows as the newest delay', checked, JSON.stringify(await shownDelay('g1', 'socks')));
    await click('[data-test="test-all"]');
    const allDone = await until(async () => /^7 of 7 measured$/.test(await text('[data-test="batch"]')), 20000);
    report('"Test all" while running counts the nodes, DIRECT and the groups', allDone, await text('[data-test="batch"]'));
    const after = {};
    for (const [g, n] of [['g1', 'socks'], ['g2', 'DIRECT'], ['g2', 'auto']]) after[n] = await shownDelay(g, n);
    // A group's own delay (through its current choice) stands in its head.
    after.g1 = await page.$eval('[data-group="g1"] .card-head .delay', (e) => [Number(e.dataset.delay), e.dataset.error])
      .catch(() => null);
    report('  DIRECT, a group and the nodes are measured', Object.values(after).every((d) => d && d[0] > 0), JSON.stringify(after));
    await click('[data-group="g1"] [data-node="http"] b');
    report('choosing a node in a group', await until(async () => (await text('[data-group="g1"] [data-test="group-now"]')) === 'http'));
    const kept = await shownDelay('g1', 'socks');
    report('  the delays measured last stay after the choice', kept && after.socks && kept[0] === after.socks[0],
      JSON.stringify([after.socks, kept]));
    let r = await curl(['-x', `http://127.0.0.1:${cfg.mixed}`, cfg.origin + 'via-http']);
    report('curl through the mixed port reaches the origin', r.code === 0 && r.body === cfg.originBody, JSON.stringify(r));
    report('  through tinyproxy (its log)', await until(() => readLog(cfg.tinyLog).includes(`127.0.0.1:${cfg.originPort}`), 3000));
    // The tray lists the groups with their choice; a click there chooses too.
    const trayGroup = await until(() => {
      const t = bridge.lastTray();
      const g = t && t.tray.find((i) => i.text === 'g1');
      return g && g.children.find((c) => c.text === 'http' && c.checked) ? g : null;
    }, 5000);
    report('the tray lists the group with its chosen node', trayGroup, JSON.stringify(bridge.lastTray()));
    const socksItem = trayGroup && trayGroup.children.find((c) => c.text === 'socks');
    bridge.send({ event: 'onMenuItemClick', data: [socksItem ? socksItem.event : 'none'] });
    report('  choosing a node from the tray', await until(async () => (await text('[data-group="g1"] [data-test="group-now"]')) === 'socks', 5000));
    const dantedBefore = readLog(cfg.dantedLog).split(`.${cfg.originPort}`).length;
    r = await curl(['-x', `socks5h://127.0.0.1:${cfg.mixed}`, cfg.origin + 'via-socks']);
    report('after choosing the SOCKS node, curl goes through danted (its log)',
      r.code === 0 && (await until(() => readLog(cfg.dantedLog).split(`.${cfg.originPort}`).length > dantedBefore, 3000)),
      JSON.stringify(r));
    await shot('proxies');

    // A slow download: the chart moves and the connection is listed, then closed.
    await view('overview');
    const download = curl(['-x', `http://127.0.0.1:${cfg.mixed}`, '-o', '/dev/null',
      '-w', '%{size_download}', cfg.origin + 'slow'], 30);
    const moving = await until(async () => Number(await attr('[data-test="traffic-chart"]', 'data-last-down')) > 0, 8000);
    report('the chart moves during a download', moving, await text('[data-test="rate-down"]'));
    await sleep(3500);
    await shot('overview');
    await view('connections');
    const row = `[data-host="127.0.0.1:${cfg.originPort}"]`;
    report('the download is listed among the connections', await page.waitForSelector(row, { timeout: 8000 }).catch(() => null));
    await shot('connections');
    await click(`${row} [data-test="close"]`);
    const ended = await Promise.race([download, sleep(8000).then(() => null)]);
    report('closing it ends the download early', ended && ended.code !== 0 && Number(ended.body) < 200 * 65536,
      JSON.stringify(ended));
    report('  and it leaves the list', await until(async () => !(await $(row)), 5000));
    // Close all: two downloads at once, both ended.
    const two = [1, 2].map(() => curl(['-x', `http://127.0.0.1:${cfg.mixed}`, '-o', '/dev/null', cfg.origin + 'slow'], 30));
    await until(async () => (await page.$$(row)).length === 2, 8000);
    await click('[data-test="close-all"]');
    const both = await Promise.race([Promise.all(two), sleep(8000).then(() => null)]);
    report('close all ends every connection', both && both.every((x) => x.code !== 0), JSON.stringify(both));

    // Logs with a level filter; a request for the dead node's host gives a warning or an error.
    r = await curl(['-x', `http://127.0.0.1:${cfg.mixed}`, 'http://dead.test/']);
    await view('logs');
    const lines = await until(async () => Number((await text('[data-test="log-count"]')).split(' ')[0]) > 0, 8000);
    report('log lines arrive', lines, await text('[data-test="log-count"]'));
    await click('[data-level="debug"]');
    const all = await page.$$eval('.line', (es) => es.length);
    await click('[data-level="warning"]');
    const levels = await until(async () => {
      const l = await page.$$eval('.line', (es) => es.map((e) => e.dataset.level));
      return l.length ? l : null;
    }, 5000) || [];
    report('the level filter keeps only the chosen level and above',
      levels.length > 0 && levels.every((l) => l === 'warning' || l === 'error') && levels.length < all,
      `${all} -> ${JSON.stringify(levels.slice(0, 5))}`);
    await click('[data-level="info"]');
    // A text search keeps the lines that hold it, whatever the case, and marks it.
    await click('[data-level="debug"]');
    await typeInto('[data-test="log-search"]', 'DEAD.TEST');
    const found = await until(async () => {
      const m = await page.$$eval('.line .msg', (es) => es.map((e) => [e.textContent, e.querySelectorAll('mark').length]));
      return m.length ? m : null;
    }, 5000) || [];
    report('the log search keeps only the lines with the text, marked',
      found.length > 0 && found.every(([t, marks]) => t.toLowerCase().includes('dead.test') && marks > 0),
      JSON.stringify(found.slice(0, 3)));
    await typeInto('[data-test="log-search"]', 'no line says this');
    report('  nothing found says so', await until(async () => (await page.$$('.line')).length === 0, 3000));
    await typeInto('[data-test="log-search"]', '');
    await click('[data-level="info"]');
    await shot('logs');

    // The rules with their hits: the one rule sent the curls above to g1.
    await view('rules');
    const rules = await until(async () => {
      const rows = await page.$$eval('[data-rule]', (es) => es.map((e) => [...e.children].map((c) => c.textContent)));
      return rows.length ? rows : null;
    }, 8000) || [];
    const match = rules.find((r) => r[1] === 'Match');
    report('the rule view lists the rules with their hit counts', match && match[3] === 'g1' && Number(match[4]) > 0,
      JSON.stringify(rules));
    await shot('rules');

    // The colour scheme: the system's (dark here), then chosen by hand.
    await view('settings');
    const scheme = () => page.evaluate(() => document.documentElement.dataset.theme);
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    report('the page follows a dark system scheme', await until(async () => (await scheme()) === 'dark', 3000), await scheme());
    await click('[data-theme-choice="light"]');
    report('  a chosen light scheme holds against it', await until(async () => (await scheme()) === 'light', 3000), await scheme());
    await click('[data-theme-choice="dark"]');
    report('  and a chosen dark one is kept in the settings', await until(() => {
      try { return JSON.parse(readLog(path.join(cfg.base, 'data/tarnwell/settings.json'))).theme === 'dark'; } catch { return false; }
    }, 3000));
    await view('proxies');
    await shot('proxies-dark');
    await click('[data-view="settings"]');
    await click('[data-theme-choice="system"]');
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    report('  back on "system" it follows the system again', await until(async () => (await scheme()) === 'light', 3000), await scheme());

    // Mode direct: the origin is reached without either node; a tray click switches back.
    await view('overview');
    await click('[data-mode="direct"]');
    await until(async () => /direct/.test(await text('[data-test="status"]')), 5000);
    const tinyBefore = readLog(cfg.tinyLog).split(`127.0.0.1:${cfg.originPort}`).length;
    const dBefore = readLog(cfg.dantedLog).split(`.${cfg.originPort}`).length;
    r = await curl(['-x', `http://127.0.0.1:${cfg.mixed}`, cfg.origin + 'via-direct']);
    await sleep(300);
    report('mode direct reaches the origin past both nodes', r.code === 0 && r.body === cfg.originBody &&
      readLog(cfg.tinyLog).split(`127.0.0.1:${cfg.originPort}`).length === tinyBefore && readLog(cfg.dantedLog).split(`.${cfg.originPort}`).length === dBefore,
      JSON.stringify(r));
    const direct = await until(() => {
      const t = bridge.lastTray();
      const m = t && t.tray.find((i) => i.text === 'Mode');
      return m && m.children.find((c) => c.text === 'Direct' && c.checked);
    }, 5000);
    report('  the tray checks Direct', direct, JSON.stringify(bridge.lastTray()));
    bridge.send({ event: 'onMenuItemClick', data: ['tray:mode:rule'] });
    report('a tray click switches the mode back', await until(async () => /rule/.test(await text('[data-test="status"]')), 5000));

    // Stop: the ports close.
    await click('[data-test="power"]');
    report('stop', await until(async () => /Stopped/.test(await text('[data-test="status"]')), 10000));
    report('  closes the mixed port and the control API',
      await until(async () => !(await portOpen(cfg.mixed)) && !(await portOpen(cfg.controller)), 5000));
    if (cfg.gsettings) {
      report('  and sets the desktop proxy back to none', await until(async () => (await gsettings('mode')) === "'none'", 5000),
        await gsettings('mode'));
    }
    // Glitches: a resized chart is drawn at its new size at once (no stretched labels, also
    // while nothing flows); the switches keep their size in forms and beside long captions.
    await view('overview');
    const fits = () => page.$eval('[data-test="traffic-chart"]', (c) =>
      c.width === Math.round(c.clientWidth * (window.devicePixelRatio || 1)) ? c.width : 0);
    const before = await fits();
    await page.setViewport({ width: 900, height: 700 });
    const resized = await until(async () => { const w = await fits(); return w && w !== before ? w : 0; }, 5000);
    report('a resized chart is drawn at its new size', before && resized, `${before} -> ${resized}`);
    await page.setViewport({ width: 1180, height: 760 });
    const trackWidth = (sel) => page.$eval(sel, (e) => e.parentElement.querySelector('.track').getBoundingClientRect().width).catch(() => -1);
    await view('settings');
    report('the TUN switch is whole', (await trackWidth('[data-test="tun"]')) === 36, await trackWidth('[data-test="tun"]'));
    await view('sslvpn');
    report('the client certificate switch is visible', (await trackWidth('[data-test="vpn-use-cert"]')) === 36,
      await trackWidth('[data-test="vpn-use-cert"]'));
    report('with a tray, × hides the window to it', (await attr('[data-test="close"]', 'title')) === 'Hide to the tray');
    report('  and the window offers Quit', !!(await $('[data-test="quit"]')));
    report('no script error on the page', errors.length === 0, errors.join('; '));
    await noTray(browser);
  } finally {
    await browser.close();
    await bridge.close();
    rmSync(profileDir, { recursive: true, force: true });
  }
}

main().catch((e) => { report('the flows ran to the end', false, e.stack || e.message); process.exitCode = 1; });
