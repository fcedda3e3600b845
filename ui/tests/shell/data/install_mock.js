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
  // Events emitted before the answer may still be on their way to the page: after a run that
  // answered, until every step it announced has ended (at most three minutes on a busy machine).
  const ended = () => {
    const announced = new Set(events.filter((e) => e.status === 'pending').map((e) => e.id));
    return [...announced].every((id) => events.some((e) => e.id === id && ['completed', 'failed', 'skipped'].includes(e.status)));
  };
  if ('value' in out.answer) await qvProbe.waitFor('every announced step to end', ended).catch(() => null);
  await new Promise((r) => setTimeout(r, 200));
  out.events = events;
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) }));
