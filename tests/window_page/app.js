// Drives the window from inside the page and writes what it saw to the report files the test
// names through the environment.
'use strict';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const T = window.tarnwell;

async function write(suffix, value) {
  const path = await T.App.GetEnv('TARNWELL_TEST_REPORT');
  const r = await T.App.WriteFile(path + suffix, JSON.stringify(value), {Mode: 'Text'});
  if (!r.flag) console.error('report not written: ' + r.data);
}

// The core started from the page with the system proxy on it, for the shutdown test: the test
// then ends the process with SIGTERM and looks at what is left.
async function coreRun(ports) {
  const [mixed, controller] = ports.split(',');
  const out = {};
  try {
    out.init = await T.App.InitializeCore();
  } catch (e) {
    out.init = 'error: ' + e.message;
  }
  out.run = await T.App.TorvaneRunWithConfigData(`mixed-port: ${mixed}\nrules:\n  - MATCH,DIRECT\n`, 0,
                                                 false, '127.0.0.1:' + controller);
  out.controller = await T.App.TorvaneGetControllerAddress();
  out.proxy = await T.App.SetSystemProxy(true, '127.0.0.1:' + mixed);
  await write('.core', out);
}

// A node chosen through the binding (SelectNode) stays the running core's choice through mode
// switches, a re-apply of the same text and (in a network namespace of the test's own) the TUN
// switch both ways, as the control API reports it after each step.
async function choicesRun(text, api) {
  const now = async () => {
    const r = await T.App.Requests('GET', `http://${api}/proxies`, {}, '', {Timeout: 10});
    try {
      const p = JSON.parse(r.body).proxies;
      return [p.Proxy.now, p.Auto.fixed || ''];
    } catch (e) {
      return 'no answer: ' + (r.body || e.message);
    }
  };
  const out = {};
  await T.App.InitializeCore();
  out.run = await T.App.TorvaneRunWithConfigData(text, 0, false, api);
  out.before = await now();
  out.select = await T.App.SelectNode('b');
  out.selected = await now();
  await T.App.TorvaneSwitchMode(0);
  out.global = await now();
  await T.App.TorvaneSwitchMode(1);
  out.rule = await now();
  out.reapply = await T.App.TorvaneUpdateConfigData('');
  out.reapplied = await now();
  if (await T.App.GetEnv('TARNWELL_TEST_TUN')) {
    out.tunOn = await T.App.TorvaneSetTunEnabledWithConfigData('', true, api);
    out.underTun = await now();
    out.tunOff = await T.App.TorvaneSetTunEnabledWithConfigData('', false, api);
    out.afterTun = await now();
  }
  await write('.choices', out);
}

async function main() {
  const ports = await T.App.GetEnv('TARNWELL_TEST_CORE');
  if (ports) return coreRun(ports);
  const choices = await T.App.GetEnv('TARNWELL_TEST_CHOICES');
  if (choices) return choicesRun(choices, await T.App.GetEnv('TARNWELL_TEST_API'));
  const report = {escapes: {}};
  const env = await T.App.GetEnv('');
  report.appName = env.appName;
  report.privileged = env.isPrivileged;
  try {
    await T.App.NoSuchMethod();
  } catch (e) {
    report.unknown = e.message;
  }
  try {
    await T.App.GetEnv();
  } catch (e) {
    report.badArgs = e.message;
  }
  // An event from the shell: a program's output line forwarded to the page.
  await T.Ready;
  const line = new Promise((resolve) => T.Events.Once('test:out', resolve));
  const started = await T.App.ExecBackground('/bin/echo', ['event-ok'], 'test:out', '', {});
  report.execFlag = started.flag;
  report.event = await Promise.race([line, sleep(10000).then(() => 'timeout')]);

  // The app scheme answers with files of the page folder only.
  report.own = (await (await fetch('tarnwell://app/data.txt')).text()).trim();
  for (const uri of ['tarnwell://app/%2e%2e/secret.txt', 'tarnwell://app/..%2fsecret.txt',
                     'tarnwell://app/%2E%2E%2Fsecret.txt', 'tarnwell://app/link.txt',
                     'tarnwell://other/index.html']) {
    try {
      const r = await fetch(uri);
      const body = await r.text();
      report.escapes[uri] = body.includes('TOPSECRET') ? 'LEAKED' : 'status ' + r.status;
    } catch (e) {
      report.escapes[uri] = 'refused';
    }
  }

  // Outside pages never load into the window: not in a frame, not in a new window.
  const outside = await T.App.GetEnv('TARNWELL_TEST_OUTSIDE');
  const frame = document.createElement('iframe');
  frame.src = outside + '/frame';
  document.body.appendChild(frame);
  report.popupRefused = window.open(outside + '/popup') === null;
  await sleep(300);

  T.Events.On('onExitApp', () => write('.exitapp', true));
  T.Events.On('onMenuItemClick', (event) => write('.menuclick', event));
  T.Events.On('onLaunchApp', async (args) => {
    await write('.launch', args);
    if (args.includes('tray')) {
      await T.App.UpdateTrayAndMenus({title: 'Tarnwell - tray', tooltip: 'tip-7890'}, [
        {type: 'item', text: 'Proxy', children: [
          {type: 'item', text: 'Node A', event: 'node:a', checked: true},
          {type: 'item', text: 'Node B', event: 'node:b', hidden: true}]},
        {type: 'separator'},
        {type: 'item', text: 'Quit', event: 'quit'}]);
      await write('.tray', await T.Runtime.WindowGetTitle());
    }
    if (args.includes('maximise')) {
      // Maximised as the title bar's button does it, and back: each step waits for the state
      // and for the size the window manager gives (they arrive apart).
      const becomes = async (want, from) => {
        for (let i = 0; i < 150; i++) {
          const size = await T.Runtime.WindowGetSize();
          if ((await T.Runtime.WindowIsMaximised()) === want && size.w !== from.w) return [true, size];
          await sleep(200);
        }
        return [false, await T.Runtime.WindowGetSize()];
      };
      // The title bar's toggle both ways, three times over (a window manager's state event
      // that came before its size change once left the window fixed at the maximised size);
      // the first step that fails is reported.
      let maximised, big, restored, size;
      for (let round = 0; round < 3; round++) {
        const normal = await T.Runtime.WindowGetSize();
        await T.Runtime.WindowToggleMaximise();
        [maximised, big] = await becomes(true, normal);
        if (!maximised) break;
        await T.Runtime.WindowToggleMaximise();
        [restored, size] = await becomes(false, big);
        if (!restored) break;
      }
      await write('.maximise', {maximised, size: big});
      await write('.restore', {restored, size});
    }
    if (args.includes('pick')) {
      // The window's file chooser; the test answers it with xdotool.
      await write('.pick', {path: await T.Runtime.OpenFileDialog('Pick a test file')});
    }
    if (args.includes('close')) {
      T.Runtime.WindowClose();  // refused: the page has not called ExitApp
      await sleep(500);
      await write('.closed', 'still-open');
      await T.App.ExitApp();
    } else if (args.includes('restart')) {
      await T.App.RestartApp();  // the process ends before the answer can arrive
    }
  });
  report.title = await T.Runtime.WindowGetTitle();
  report.location = location.href;
  await write('', report);
  document.getElementById('state').textContent = 'ready';
  // A script's navigation to an outside page is refused; the page stays.
  location.href = outside + '/navigate';
  await sleep(800);
  await write('.after', location.href);
}

main().catch((e) => write('.failed', String(e && e.stack || e)));
