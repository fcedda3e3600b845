// Run by window-probe: walks the real wizard with the development fill, presses Install, waits
// for the simulated run to end and, when it failed, presses Retry once. @SHOTS@ is the prefix
// of the snapshot files.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const { sleep } = qvProbe;
  const waitFor = (what, fn, ms) => qvProbe.waitFor(what, fn, ms);
  const heading = () => document.querySelector('h1')?.textContent ?? '';
  const phases = () =>
    [...document.querySelectorAll('[data-testid^=phase-]')]
      .filter((el) => el.dataset.status !== undefined)
      .map((el) => el.dataset.testid.slice(6) + ':' + el.dataset.status);
  const out = { headings: [] };
  const installs = [];
  const handler = bridge.transformCallback((e) => {
    if (e.payload.status === 'pending' && installs.length === 0) installs.push(0);
    installs[installs.length - 1] += 1;
  });
  await bridge.invoke('plugin:event|listen', { event: 'install-progress', target: { kind: 'Any' }, handler });

  await qvProbe.devFill();
  for (let i = 0; i < 8; i++) {
    const next = document.querySelector('[data-testid=next]');
    if (!next) break;
    const before = heading();
    out.headings.push(before);
    next.click();
    await waitFor('the step after ' + before, () => heading() !== before);
  }
  out.headings.push(heading());
  const install = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Install');
  if (!install) throw new Error('no Install button on ' + heading());
  install.click();
  const end = () =>
    document.querySelector('[data-testid=install-success], [data-testid=run-failure], [data-testid=phase-error]');
  const first = await waitFor('the end of the run', end);
  await sleep(300);
  out.first = { end: first.dataset.testid, phases: phases(), text: first.textContent };
  await bridge.invoke('qv_probe_snapshot', { path: '@SHOTS@-first.png' });
  if (first.dataset.testid !== 'install-success') {
    installs.push(0);
    document.querySelector('[data-testid=retry]').click();
    await waitFor('the retried run to start', () => !end());
    const second = await waitFor('the end of the retried run', end);
    await sleep(300);
    out.second = { end: second.dataset.testid, phases: phases() };
    await bridge.invoke('qv_probe_snapshot', { path: '@SHOTS@-second.png' });
  }
  out.eventsPerRun = installs;
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) }));
