// Run by window-probe: @MODE@ "idle" closes the window on the first step; "running" walks the
// wizard with the development fill, presses Install on an install that goes on, asks the
// window to close, keeps it open once and closes it the second time. The page's findings go out
// with qv_probe_log; the window's end is the process's end. @SHOTS@ prefixes the snapshots.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const { sleep } = qvProbe;
  const waitFor = (what, fn, ms) => qvProbe.waitFor(what, fn, ms, heading);
  const heading = () => document.querySelector('h1')?.textContent ?? '';
  const dialog = () => document.querySelector('[role=dialog]');
  const button = (root, text) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  window.__QV_TEST_HOOKS__ = true;
  await waitFor('the first step', () => document.querySelector('[data-testid=next]') && heading() !== '');
  if ('@MODE@' === 'idle') {
    await bridge.invoke('qv_probe_log', { step: heading() });
    await bridge.invoke('qv_probe_close', {});
    await sleep(qvProbe.patience);
    await bridge.invoke('qv_probe_log', { stillOpen: true, dialog: dialog()?.textContent ?? null });
    return;
  }
  await qvProbe.devFill();
  for (let i = 0; i < 8 && document.querySelector('[data-testid=next]'); i++) {
    const before = heading();
    document.querySelector('[data-testid=next]').click();
    await waitFor('the step after ' + before, () => heading() !== before);
  }
  await bridge.invoke('qv_probe_hold_install', {});
  const install = button(document, 'Install');
  if (!install) throw new Error('no Install button on ' + heading());
  install.click();
  await waitFor('the running step', () => document.querySelector('[data-testid=phase-step-0][data-status=active]'));

  const out = {};
  await bridge.invoke('qv_probe_close', {});
  const first = await waitFor('the close question', dialog);
  out.question = first.querySelector('.omk-modal__body')?.textContent ?? '';
  out.buttons = [...first.querySelectorAll('.omk-modal__footer button')].map((b) => b.textContent.trim());
  await sleep(300);
  await bridge.invoke('qv_probe_snapshot', { path: '@SHOTS@-question.png' });
  button(first, 'Keep running').click();
  await waitFor('the question to go', () => !dialog());
  await sleep(1000);
  out.keptOpen = { step: document.querySelector('[data-testid=phase-step-0]')?.dataset.status ?? null };
  await bridge.invoke('qv_probe_log', out);

  await bridge.invoke('qv_probe_close', {});
  const second = await waitFor('the close question again', dialog);
  button(second, 'Close').click();
  await sleep(qvProbe.patience);
  await bridge.invoke('qv_probe_log', { stillOpen: true });
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) }));
