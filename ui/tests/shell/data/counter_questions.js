// Run by window-probe: real clicks on a disabled button, whose presses the page never gets (no
// mousedown), so that each of the window's questions about them is answered at the page's own
// limit. Reports what the page's counter has waiting once those answers are given (looked at
// until nothing waits, 20 s at most), and the mousedowns the page had.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  await qvProbe.waitFor('the first step', () => document.querySelector('[data-testid=next]'), 30000);
  const button = document.createElement('button');
  button.disabled = true;
  button.textContent = 'disabled';
  button.style.cssText = 'position:fixed;top:4px;left:4px;width:180px;height:30px;z-index:10000';
  document.body.appendChild(button);
  let mousedowns = 0;
  window.addEventListener('mousedown', () => (mousedowns += 1), true);
  for (let i = 0; i < 3; i++) await bridge.invoke('qv_probe_x', { text: '', clickAt: [90, 19] });
  const nothingWaits = (w) => Object.values(w).every((n) => n === 0);
  let waiting = await bridge.invoke('qv_probe_counter', {});
  const start = Date.now();
  while (!nothingWaits(waiting) && Date.now() - start < 20000) {
    await qvProbe.sleep(200);
    waiting = await bridge.invoke('qv_probe_counter', {});
  }
  await bridge.invoke('qv_probe_report', { waiting, mousedowns });
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) + (e && e.stack ? ' at ' + e.stack : '') }));
