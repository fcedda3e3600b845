// Run by window-probe: subscribes to install-progress, sends one simulated install and reports
// the events it saw with the answer. @CONFIG@ is replaced by the test.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const events = [];
  const handler = bridge.transformCallback((e) => events.push(e.payload));
  await bridge.invoke('plugin:event|listen', { event: 'install-progress', target: { kind: 'Any' }, handler });
  const out = {};
  try {
    out.answer = { value: await bridge.invoke('install', { config: @CONFIG@ }) };
  } catch (e) {
    out.answer = { error: e };
  }
  // Events emitted before the answer may still be on their way to the page.
  await new Promise((r) => setTimeout(r, 200));
  out.events = events;
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) }));
