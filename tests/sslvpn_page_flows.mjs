// The page's SSL VPN view in headless Chromium (puppeteer-core, Debian's browser), driven from
// tarnwell_sslvpn_page_test.py inside the client's network namespace, with ocserv in the
// gateway's. Prints one JSON line per check: {"check": name, "ok": bool, "detail": text}.
import { spawn, execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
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
    if (v || Date.now() > end) return v;
    await sleep(step);
  }
}
const run = (cmd, args, timeout = 20) => new Promise((resolve) => {
  execFile(cmd, args, { encoding: 'utf8', timeout: timeout * 1000 }, (err, stdout, stderr) =>
    resolve({ code: err ? (err.code ?? 1) : 0, out: stdout + stderr }));
});

let page;
const click = async (sel) => { await page.waitForSelector(sel, { timeout: 10000 }); await page.click(sel); };
const text = (sel) => page.$eval(sel, (e) => e.textContent).catch(() => '');
const attr = (sel, a) => page.$eval(sel, (e, a) => e.getAttribute(a), a).catch(() => null);
async function typeInto(sel, value) {
  await page.waitForSelector(sel);
  await page.$eval(sel, (e, v) => { e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); }, value);
}
const state = () => attr('[data-test="vpn-state"]', 'data-state');
const message = async (kind, timeout = 30000) => {
  const el = await page.waitForSelector(`[data-test="vpn-${kind}"]`, { timeout }).catch(() => null);
  return el ? el.evaluate((e) => e.textContent) : '';
};
const openView = async () => {
  await click('[data-view="sslvpn"]');
  await page.waitForSelector('[data-test="view-sslvpn"]');
};

const bridgeOut = [];  // the bridge's lines, standard output and error

async function main() {
  const proc = spawn(cfg.bridge, ['--base-path', cfg.base, '--dns-state', path.join(cfg.base, 'dns'),
    '--websocket', cfg.page], { stdio: ['pipe', 'pipe', 'pipe'], env: process.env });
  proc.stderr.on('data', (d) => bridgeOut.push(String(d)));
  const hello = await new Promise((resolve) => {
    const t = setTimeout(() => resolve(null), 15000);
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      bridgeOut.push(line);
      try {
        const m = JSON.parse(line);
        if (m.websocket) { clearTimeout(t); resolve(m); }
      } catch { /* not a JSON line */ }
    });
  });
  if (!hello) { report('the bridge serves the page', false, bridgeOut.join('').slice(-500)); proc.kill(); return; }
  const profileDir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: cfg.chromium, headless: true, userDataDir: profileDir,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--window-size=1180,860'],
    defaultViewport: { width: 1180, height: 860 },
  });
  try {
    page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(hello.websocket);
    report('the page becomes ready', await page.waitForSelector('[data-ready="1"]', { timeout: 20000 }).catch(() => null));
    await openView();
    report('the view starts disconnected', (await state()) === 'disconnected', await state());
    if (cfg.hostile) {
      await hostileFlow();
    } else if (cfg.cert) {
      await certFlow();
    } else {
      await passwordFlow();
    }
    report('no script error on the page', errors.length === 0, errors.join('; '));
  } finally {
    await browser.close();
    proc.stdin.end();
    await new Promise((r) => {
      const t = setTimeout(() => { proc.kill('SIGKILL'); r(); }, 15000);
      proc.on('exit', () => { clearTimeout(t); r(); });
    });
    rmSync(profileDir, { recursive: true, force: true });
    report('no line of the bridge holds the password', !bridgeOut.join('').includes(cfg.password));
  }
}

// Certificate login (ocserv in certificate mode): a certificate from another CA is refused with
// the reason shown; the test CA's one connects and carries a ping.
async function certFlow() {
  await typeInto('[data-test="vpn-gateway"]', cfg.gateway);
  await typeInto('[data-test="vpn-user"]', '');
  await page.$eval('[data-test="vpn-use-cert"]', (e) => e.click());
  for (const [sel, file] of [['vpn-cert', cfg.cert.stranger], ['vpn-key', cfg.cert.strangerKey], ['vpn-ca', cfg.cert.ca]]) {
    await typeInto(`[data-test="${sel}"]`, file);
  }
  await click('[data-test="vpn-connect"]');
  const refused = await message('error');
  report('certificate: one from another CA is refused with the reason', refused.length > 0 &&
    (await state()) === 'disconnected', refused);
  await typeInto('[data-test="vpn-cert"]', cfg.cert.cert);
  await typeInto('[data-test="vpn-key"]', cfg.cert.key);
  await click('[data-test="vpn-connect"]');
  const up = await until(async () => (await state()) === 'connected', 40000);
  report('certificate: connect', up, `${await state()}: ${await text('.vpn-message')}`);
  if (!up) return;
  const ping = await run('ping', ['-c', '3', '-i', '0.3', '-W', '2', cfg.target], 20);
  report('certificate: a ping crosses the tunnel', ping.code === 0, ping.out.slice(-200));
  const saved = readFileSync(path.join(cfg.base, 'data/tarnwell/sslvpn.json'), 'utf8');
  report('certificate: the paths are kept', saved.includes(cfg.cert.cert) && saved.includes('"useCert": true'), saved);
  await click('[data-test="vpn-disconnect"]');
  report('certificate: disconnect', await until(async () => (await state()) === 'disconnected', 15000));
}

// A gateway whose refusal carries markup and script (hostile_gateway.py): the page shows the
// text as it came and interprets none of it.
async function hostileFlow() {
  await typeInto('[data-test="vpn-gateway"]', cfg.gateway);
  await typeInto('[data-test="vpn-user"]', 'alice');
  await typeInto('[data-test="vpn-password"]', 'any password');
  await click('[data-test="vpn-connect"]');
  const shown = await message('error');
  report('hostile gateway: its text with markup is shown as plain text',
    shown.includes('<img src=x onerror="window.__pwned=1">') && shown.includes('<b>bold</b>') &&
    shown.includes('<script>'), shown);
  await sleep(500);  // an image error handler would have run by now
  const found = await page.evaluate(() => ({
    pwned: window.__pwned === 1,
    // The view draws no image, bold or script of its own inside the message, the notices or
    // the log lines: any there came from the gateway's text.
    nodes: document.querySelectorAll(['[data-test="vpn-error"]', '.notice', '[data-test="vpn-logbox"]']
      .flatMap((at) => [`${at} img`, `${at} b`, `${at} script`]).join(', ')).length,
  }));
  report('  and none of it is interpreted', !found.pwned && found.nodes === 0, JSON.stringify(found));
  report('  still disconnected', (await state()) === 'disconnected', await state());
}

async function passwordFlow() {
  // What the page refuses before the gateway sees it.
  await click('[data-test="vpn-connect"]');
  const missing = await until(async () => (await text('[data-test="notice-error"]')) || null, 5000);
  report('an empty gateway is refused on the page', /gateway is missing/.test(missing || ''), missing);
  await page.$$eval('.notice', (es) => es.forEach((e) => e.click()));

  // The gateway's authority is private: without the CA field the login cannot trust it; the
  // CA file then serves the password login (no certificate login asked for).
  await typeInto('[data-test="vpn-gateway"]', cfg.gateway);
  await typeInto('[data-test="vpn-user"]', 'alice');
  await typeInto('[data-test="vpn-password"]', cfg.password);
  await click('[data-test="vpn-connect"]');
  const untrusted = await message('error');
  report('a private authority is not trusted without the CA file', untrusted.length > 0 &&
    (await state()) === 'disconnected', untrusted);
  report('  the CA field is offered with the password login', !(await page.$('[data-test="vpn-cert"]')) &&
    !!(await page.$('[data-test="vpn-ca"]')));
  await typeInto('[data-test="vpn-ca"]', cfg.ca);

  // A wrong password: the gateway's own text, and still disconnected.
  await typeInto('[data-test="vpn-password"]', 'not the password');
  await click('[data-test="vpn-connect"]');
  // The answer to this attempt, not the refusal above still shown until it starts.
  const refused = await until(async () => {
    const m = await text('[data-test="vpn-error"]');
    return (await state()) === 'disconnected' && m && m !== untrusted ? m : null;
  }, 30000) || '';
  report('a wrong password shows the gateway\'s answer', refused.length > 0 && (await state()) === 'disconnected',
    `${await state()}: ${refused}`);

  // The right one: connected, log lines, rates, the speed test across the tunnel.
  await typeInto('[data-test="vpn-password"]', cfg.password);
  await click('[data-test="vpn-connect"]');
  const up = await until(async () => (await state()) === 'connected', 40000);
  report('connect', up, `${await state()}: ${await text('.vpn-message')}`);
  if (!up) return;
  report('  the title bar shows the tunnel', await until(() => page.$('[data-test="vpn-chip"]'), 5000));
  report('  and so does the tray', await until(() => bridgeOut.some((l) => l.startsWith('{"tray"') &&
    l.includes('"SSL VPN connected"')), 5000));
  const logged = await until(async () => /tls channel negotiation succeeded/.test(await text('[data-test="vpn-logbox"]')), 10000);
  report('the client\'s log lines are listed', logged, (await text('[data-test="vpn-logbox"]')).slice(0, 300));
  const ping = run('ping', ['-c', '25', '-i', '0.2', '-s', '1200', '-W', '2', cfg.target], 30);
  const moving = await until(async () => Number(await attr('[data-test="vpn-up"]', 'data-rate')) > 0 &&
    Number(await attr('[data-test="vpn-down"]', 'data-rate')) > 0, 10000);
  report('the rates move while a ping crosses the tunnel', moving,
    `${await text('[data-test="vpn-up"]')} / ${await text('[data-test="vpn-down"]')}`);
  report('  and the ping answers', (await ping).code === 0, (await ping).out.slice(-200));
  await typeInto('[data-test="vpn-speed-url"]', cfg.speedUrl);
  await click('[data-test="vpn-speed-test"]');
  const ms = await until(async () => (await attr('[data-test="vpn-speed"]', 'data-ms')) ||
    ((await attr('[data-test="vpn-speed"]', 'data-error')) ? 'error' : null), 20000);
  report('the speed test gives a time across the tunnel', ms && ms !== 'error' && Number(ms) >= 0,
    `${ms} ${await attr('[data-test="vpn-speed"]', 'data-error')}`);
  await typeInto('[data-test="vpn-speed-url"]', cfg.speedUrl.replace(/\/[^/]*$/, '/missing'));
  await click('[data-test="vpn-speed-test"]');
  const failed = await until(() => attr('[data-test="vpn-speed"]', 'data-error'), 20000);
  report('a failing speed test shows why', /404/.test(failed || ''), failed);
  if (cfg.shots) await page.screenshot({ path: path.join(cfg.shots, 'page-sslvpn.png') });

  // The form is kept, the password is not; a reload finds the tunnel still up.
  const saved = readFileSync(path.join(cfg.base, 'data/tarnwell/sslvpn.json'), 'utf8');
  report('the form is saved without the password', saved.includes(cfg.gateway) && !saved.includes(cfg.password) &&
    !/password/i.test(saved), saved);
  await page.reload();
  await page.waitForSelector('[data-ready="1"]', { timeout: 20000 });
  await openView();
  const back = await until(async () => (await state()) === 'connected', 5000);
  report('after a reload: still connected, gateway kept, password empty', back &&
    (await page.$eval('[data-test="vpn-gateway"]', (e) => e.value)) === cfg.gateway &&
    (await page.$eval('[data-test="vpn-password"]', (e) => e.value)) === '', await state());

  await click('[data-test="vpn-disconnect"]');
  const down = await until(async () => (await state()) === 'disconnected', 15000);
  // The state says so; no stale answer ("success") is left under the button.
  report('disconnect', down && !(await page.$('.vpn-message')), await text('.vpn-message'));
  report('  the rates drop to 0', Number(await attr('[data-test="vpn-up"]', 'data-rate')) === 0 &&
    Number(await attr('[data-test="vpn-down"]', 'data-rate')) === 0);
}

main().catch((e) => { report('the flows ran to the end', false, e.stack || e.message); process.exitCode = 1; });
