// The page over tarnwell-bridge's page host in headless chromium: time to first paint and to
// ready, call round trips (one at a time and eight at once) with p50 and p99, events pushed
// into the page per second with the longest gap between animation frames meanwhile, and the
// resident memory of the bridge and of the browser's process tree. Figures only.
//   node bench/page_host.mjs BRIDGE PAGE_DIR [CALLS] [EVENTS]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const [bridgePath, pageDir, callsArg, eventsArg] = process.argv.slice(2);
const calls = Number(callsArg || 5000);
const events = Number(eventsArg || 20000);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'src/ui/package.json'));
const puppeteer = require('puppeteer-core');

function rssKiB(pid) {
  try { return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]); } catch { return 0; }
}
function treeRssKiB(top) {
  const kids = new Map();
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const ppid = Number(readFileSync(`/proc/${e}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      kids.set(ppid, [...(kids.get(ppid) || []), Number(e)]);
    } catch { /* gone */ }
  }
  let sum = 0;
  const walk = (p) => { sum += rssKiB(p); for (const c of kids.get(p) || []) walk(c); };
  walk(top);
  return sum;
}

const work = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-bench-page-'));
const bridge = spawn(bridgePath, ['--base-path', work, '--websocket', pageDir, '--time-server', '127.0.0.1:9'],
  { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, HOME: work, XDG_CONFIG_HOME: path.join(work, 'config'), GSETTINGS_BACKEND: 'memory' } });
const hello = await new Promise((resolve) => {
  const rl = readline.createInterface({ input: bridge.stdout });
  rl.on('line', (l) => { try { const m = JSON.parse(l); if (m.websocket) resolve(m); } catch { /* other lines */ } });
});
bridge.stdout.resume();
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
  userDataDir: path.join(work, 'chromium'),
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  const t0 = Date.now();
  await page.goto(hello.websocket);
  await page.waitForSelector('[data-ready="1"]', { timeout: 30000 });
  const readyMs = Date.now() - t0;
  const fcp = await page.evaluate(() => (performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime || 0);

  const wsUrl = hello.origin.replace('http:', 'ws:') + '/bridge?token=' + hello.token;
  const trips = await page.evaluate(async (url, n) => {
    const ws = new WebSocket(url);
    await new Promise((r) => { ws.onopen = r; });
    const waiting = new Map();
    ws.onmessage = (e) => { const m = JSON.parse(e.data); const w = waiting.get(m.id); if (w) { waiting.delete(m.id); w(); } };
    let id = 0;
    const call = () => new Promise((r) => { const i = ++id; waiting.set(i, r); ws.send(JSON.stringify({ id: i, method: 'GetEnv', args: ['HOME'] })); });
    const run = async (parallel) => {
      const lat = [];
      const start = performance.now();
      await Promise.all(Array.from({ length: parallel }, async () => {
        for (let k = 0; k < n / parallel; k++) { const a = performance.now(); await call(); lat.push(performance.now() - a); }
      }));
      const secs = (performance.now() - start) / 1000;
      lat.sort((x, y) => x - y);
      return { perSecond: Math.round(lat.length / secs), p50: lat[Math.floor(lat.length * 0.5)], p99: lat[Math.floor(lat.length * 0.99)] };
    };
    const out = { serial: await run(1), parallel8: await run(8) };
    ws.close();
    return out;
  }, wsUrl, calls);

  // Events: the bridge pushes them to every connected page; the page counts them on its own
  // socket and watches its frames meanwhile.
  await page.evaluate((url) => {
    window.__bench = { got: 0, first: 0, last: 0, maxGap: 0 };
    const ws = new WebSocket(url);
    window.__benchWs = ws;
    ws.onmessage = (e) => {
      if (!e.data.includes('"bench:tick"')) return;
      const b = window.__bench;
      const now = performance.now();
      if (!b.got) b.first = now;
      b.got++;
      b.last = now;
    };
    let prev = performance.now();
    const frame = (t) => { window.__bench.maxGap = Math.max(window.__bench.maxGap, t - prev); prev = t; requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    return new Promise((r) => { ws.onopen = r; });
  }, wsUrl);
  const line = (i) => JSON.stringify({ event: 'bench:tick', data: [`log line ${i} ` + 'x'.repeat(80), 'info'] }) + '\n';
  let chunk = '';
  for (let i = 0; i < events; i++) chunk += line(i);
  bridge.stdin.write(chunk);
  const seen = await page.waitForFunction((n) => window.__bench.got >= n, { timeout: 120000, polling: 100 }, events)
    .then(() => page.evaluate(() => window.__bench)).catch(() => page.evaluate(() => window.__bench));
  const evSecs = (seen.last - seen.first) / 1000;
  const figures = {
    firstContentfulPaintMs: Math.round(fcp), readyMs, roundTrips: trips,
    events: { sent: events, received: seen.got, perSecond: Math.round(seen.got / (evSecs || 1)), longestFrameGapMs: Math.round(seen.maxGap) },
    rssKiB: { bridge: rssKiB(bridge.pid), browserTree: treeRssKiB(browser.process().pid) },
  };
  console.log(JSON.stringify(figures, null, 2));
} finally {
  await browser.close();
  bridge.stdin.end();
  await new Promise((r) => bridge.on('exit', r));
  rmSync(work, { recursive: true, force: true });
}
