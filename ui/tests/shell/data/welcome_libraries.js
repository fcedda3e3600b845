// Run by window-probe: waits for the Welcome step and for the update check's answer, then
// reports the shared objects the installer's process has mapped.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  await qvProbe.waitFor('the Welcome step', () => document.querySelector('[data-testid=next]'));
  const out = {};
  try { out.update = { value: await bridge.invoke('check_updates', {}) }; } catch (e) { out.update = { error: String(e) }; }
  out.libraries = await bridge.invoke('qv_probe_libraries', {});
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) }));
