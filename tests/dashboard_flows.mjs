// The dashboard in headless Chromium (puppeteer-core, Debian's browser), driven from
// tarnwell_dashboard_test.py, which runs the core and the dashboard server through
// tarnwell-bridge and passes the addresses in FLOWS (JSON). Prints one JSON line per check.
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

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
const curl = (args, timeout = 30) => new Promise((resolve) => {
  execFile('curl', ['-s', '-m', String(timeout), ...args], { encoding: 'utf8' }, (err, out) =>
    resolve({ code: err ? (err.code ?? 1) : 0, body: out }));
});

let page;
const click = async (sel) => { await page.waitForSelector(sel, { timeout: 10000 }); await page.click(sel); };
const text = (sel) => page.$eval(sel, (e) => e.textContent).catch(() => '');
const attr = (sel, a) => page.$eval(sel, (e, a) => e.getAttribute(a), a).catch(() => null);
async function typeInto(sel, value) {
  await page.waitForSelector(sel);
  await page.$eval(sel, (e, v) => { e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); }, value);
}

async function main() {
  const profileDir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: cfg.chromium, headless: true, userDataDir: profileDir,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--window-size=1180,800'],
    defaultViewport: { width: 1180, height: 800 },
  });
  try {
    page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(cfg.dashboard);
    report('the dashboard loads from the shell\'s server', await page.waitForSelector('[data-test="connect"]', { timeout: 15000 })
      .catch(() => null));

    // A wrong secret is told, not taken for a connection.
    await typeInto('[data-test="backend"]', cfg.controller);
    await typeInto('[data-test="secret"]', 'wrong-secret');
    await click('[data-test="connect"]');
    const refused = await until(async () => (await text('[data-test="error"]')) || null, 8000);
    report('a wrong secret is reported', refused && (await attr('[data-connected="0"]', 'data-connected')) === '0', refused);

    await typeInto('[data-test="secret"]', cfg.secret);
    await click('[data-test="connect"]');
    report('connect with the secret', await page.waitForSelector('[data-connected="1"]', { timeout: 10000 }).catch(() => null),
      await text('[data-test="error"]'));
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    report('the secret is not kept in the browser\'s profile', !stored.includes(cfg.secret), stored);

    // Groups: listed, a member chosen (seen by the core too), delays shown.
    const groups = await until(async () => {
      const g = await page.$$eval('[data-group]', (es) => es.map((e) => e.dataset.group));
      return g.includes('g1') && g.includes('g2') ? g : null;
    }, 8000);
    report('the groups are listed', groups, JSON.stringify(groups));
    await click('[data-group="g1"] [data-member="http"]');
    report('choosing a member', await until(async () => (await text('[data-group="g1"] [data-test="now"]')) === 'http', 5000),
      await text('[data-group="g1"] [data-test="now"]'));
    const api = await curl(['-H', `Authorization: Bearer ${cfg.secret}`, `http://${cfg.controller}/proxies/g1`]);
    report('  the core has it', api.code === 0 && JSON.parse(api.body || '{}').now === 'http', api.body);
    await typeInto('[data-test="delay-url"]', cfg.delayUrl);
    await click('[data-group="g2"] [data-test="test-delay"]');
    const delays = await until(async () => {
      const ok = Number(await attr('[data-group="g2"] [data-member="http"]', 'data-delay'));
      const dead = await attr('[data-group="g2"] [data-member="dead"]', 'data-delay');
      return ok > 0 && dead === '0' ? [ok, dead] : null;
    }, 15000);
    report('delays: a time for the live node, failed for the dead one', delays, JSON.stringify(delays));

    // A live download: the chart moves, the connection is listed and closed from here.
    const download = curl(['-x', `http://127.0.0.1:${cfg.mixed}`, '-o', '/dev/null', '-w', '%{size_download}',
      cfg.origin + 'slow'], 30);
    const moving = await until(async () => Number(await attr('[data-test="traffic-chart"]', 'data-last-down')) > 0, 8000);
    report('the chart moves during a download', moving, await text('[data-test="rate-down"]'));
    await click('[data-tab="connections"]');
    const row = `[data-host="127.0.0.1:${cfg.originPort}"]`;
    report('the download is listed among the connections', await page.waitForSelector(row, { timeout: 8000 }).catch(() => null));
    await click(`${row} [data-test="close"]`);
    const ended = await Promise.race([download, sleep(8000).then(() => null)]);
    report('closing it ends the download early', ended && ended.code !== 0 && Number(ended.body) < cfg.originSize,
      JSON.stringify(ended));
    await click('[data-tab="rules"]');
    report('the rules are listed', await until(async () => /match/i.test(await text('[data-test="tab-rules"]')), 5000),
      await text('[data-test="tab-rules"]'));
    await click('[data-tab="logs"]');
    report('log lines arrive', await until(async () => (await page.$$('[data-test="logbox"] .line')).length > 0, 8000));
    // The mode from here reaches the core.
    await page.select('[data-test="mode"]', 'direct');
    const mode = await until(async () => {
      const r = await curl(['-H', `Authorization: Bearer ${cfg.secret}`, `http://${cfg.controller}/configs`]);
      return JSON.parse(r.body || '{}').mode === 'direct';
    }, 5000);
    report('switching the mode', mode);
    if (cfg.shots) await page.screenshot({ path: path.join(cfg.shots, 'dashboard.png') });
    report('no script error on the dashboard', errors.length === 0, errors.join('; '));
  } finally {
    await browser.close();
    rmSync(profileDir, { recursive: true, force: true });
  }
}

main().catch((e) => { report('the flows ran to the end', false, e.stack || e.message); process.exitCode = 1; });
