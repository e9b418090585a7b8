// Round trips through the window's binding: N calls of GetEnv one at a time and eight at
// once, with p50 and p99; the figures go to the file TARNWELL_BENCH_REPORT names, then the
// window exits.
'use strict';
(async () => {
  const T = window.tarnwell;
  await T.Ready;
  const n = Number(await T.App.GetEnv('TARNWELL_BENCH_CALLS')) || 5000;
  const run = async (parallel) => {
    const lat = [];
    const start = performance.now();
    await Promise.all(Array.from({ length: parallel }, async () => {
      for (let k = 0; k < n / parallel; k++) {
        const a = performance.now();
        await T.App.GetEnv('HOME');
        lat.push(performance.now() - a);
      }
    }));
    const secs = (performance.now() - start) / 1000;
    lat.sort((x, y) => x - y);
    return { perSecond: Math.round(lat.length / secs), p50: lat[Math.floor(lat.length * 0.5)], p99: lat[Math.floor(lat.length * 0.99)] };
  };
  const report = { serial: await run(1), parallel8: await run(8) };
  const path = await T.App.GetEnv('TARNWELL_BENCH_REPORT');
  await T.App.WriteFile(path, JSON.stringify(report), { Mode: 'Text' });
  document.getElementById('s').textContent = JSON.stringify(report);
  await T.App.ExitApp();
})();
