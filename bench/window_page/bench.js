// The window's own figures: N round trips of GetEnv through the binding one at a time and eight
// at once, with p50 and p99; the page's first paint; shell events into the page (a program's
// output lines, forwarded by ExecBackground) per second, with the longest gap between animation
// frames meanwhile: 50,000 as fast as they come, then 10,000 a second for three seconds. The figures go to the file TARNWELL_BENCH_REPORT names; the window
// stays two seconds more (so that its memory can be read) and exits.
'use strict';
(async () => {
  const T = window.tarnwell;
  await T.Ready;
  const n = Number(await T.App.GetEnv('TARNWELL_BENCH_CALLS')) || 5000;
  const round = (x) => Math.round(x * 10) / 10;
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
    return { perSecond: Math.round(lat.length / secs), p50: round(lat[Math.floor(lat.length * 0.5)]),
             p99: round(lat[Math.floor(lat.length * 0.99)]) };
  };

  const paint = () => {
    const entries = performance.getEntriesByType('paint');
    const fcp = entries.find((e) => e.name === 'first-contentful-paint') || entries.find((e) => e.name === 'first-paint');
    return fcp ? round(fcp.startTime) : null;
  };

  // Events: a program's output lines, each an event, while animation frames are timed.
  const events = async (count, program, args) => {
    let frames = 0, longest = 0, running = true;
    const start = performance.now();
    let last = start;
    const frame = (now) => {
      frames++;
      longest = Math.max(longest, now - last);
      last = now;
      if (running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    let got = 0;
    const done = new Promise((resolve) => {
      T.Events.On('bench:line', () => {
        if (++got === count) resolve();
      });
      T.Events.Once('bench:end', () => setTimeout(resolve, 1000));
      setTimeout(resolve, 60000);
    });
    await T.App.ExecBackground(program, args, 'bench:line', 'bench:end', {});
    await done;
    const secs = (performance.now() - start) / 1000;
    // The frames right after the last event count too: a burst handled in one turn shows there.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    running = false;
    T.Events.Off('bench:line');
    return { received: got, perSecond: Math.round(got / secs), longestFrameGapMs: round(longest), frames };
  };
  // 10,000 lines a second for three seconds, in batches of 100 every 10 ms, as a busy log.
  const paced = 'import sys, time\nstart = time.monotonic()\nfor i in range(300):\n' +
      '    sys.stdout.write("".join("line %d\\n" % (i * 100 + k) for k in range(100)))\n' +
      '    sys.stdout.flush()\n    time.sleep(max(0, start + (i + 1) * 0.01 - time.monotonic()))\n';

  const report = { firstContentfulPaintMs: paint(), serial: await run(1), parallel8: await run(8),
                   burst: await events(50000, '/usr/bin/seq', ['1', '50000']),
                   paced: await events(30000, '/usr/bin/python3', ['-c', paced]) };
  const path = await T.App.GetEnv('TARNWELL_BENCH_REPORT');
  await T.App.WriteFile(path, JSON.stringify(report), { Mode: 'Text' });
  document.getElementById('s').textContent = JSON.stringify(report);
  await new Promise((r) => setTimeout(r, 2000));
  await T.App.ExitApp();
})().catch(async (e) => {
  const path = await window.tarnwell.App.GetEnv('TARNWELL_BENCH_REPORT');
  await window.tarnwell.App.WriteFile(path + '.failed', String((e && e.stack) || e), { Mode: 'Text' });
});
