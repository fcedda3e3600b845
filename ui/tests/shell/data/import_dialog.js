// Run by window-probe: on the Apps step, Import Config with a real click, then in the file
// dialog Ctrl+L (held as an operator holds a key), the path @PATH@ and @KEY@, all as real X
// events sent to the dialog (which a window manager gives the focus). Reports whether the page
// imported the file (its notice of success), and the toolkit's critical messages before the
// last key and from it on (the dialog going, the key's release after it).
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const { sleep } = qvProbe;
  const where = () => document.querySelector('h1')?.textContent ?? '';
  const waitFor = (what, fn, ms) => qvProbe.waitFor(what, fn, ms, where);
  await qvProbe.devFill();
  document.querySelector('[data-testid=next]').click();
  await waitFor('the Apps step', () => document.querySelector('[data-testid=import-config-input]'));
  const button = await waitFor('the Import Config button', () =>
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Import Config'));
  const r = button.getBoundingClientRect();
  // A real click: the page opens a file dialog only for the operator's own gesture.
  await bridge.invoke('qv_probe_x', { text: '', clickAt: [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] });
  await bridge.invoke('qv_probe_press', { to: 'dialog', chords: ['ctrl+l'], holdMs: 120 });
  await bridge.invoke('qv_probe_x', { to: 'dialog', text: '@PATH@', delayMs: 20 });
  await sleep(300);
  const before = await bridge.invoke('qv_probe_criticals', {});
  await bridge.invoke('qv_probe_press', { to: 'dialog', chords: ['@KEY@'], holdMs: 120 });
  const imported = () => document.body.textContent.includes('Config imported successfully');
  if ('@KEY@' === 'Return') await waitFor('the notice of the import', imported);
  // Time for what the toolkit does after the dialog is gone.
  await sleep(1000);
  await bridge.invoke('qv_probe_report', {
    imported: imported(),
    step: where(),
    criticalsBefore: before,
    criticalsFromTheLastKey: (await bridge.invoke('qv_probe_criticals', {})) - before,
  });
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) + (e && e.stack ? ' at ' + e.stack : '') }));
