// Run by window-probe in the installer's own page. @SNAPSHOT@ is replaced by the test.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const out = { title: document.title, href: location.href, bridgeFrozen: Object.isFrozen(bridge) };
  const attempt = async (key, cmd, args) => {
    try { out[key] = { value: await bridge.invoke(cmd, args) }; } catch (e) { out[key] = { error: e }; }
  };
  await attempt('greet', 'greet', { name: 'probe' });
  await attempt('close', 'plugin:window|close', {});
  await attempt('openFile', 'plugin:opener|open_url', { url: 'file:///etc/hosts' });
  await attempt('unknown', 'get_configs', {});
  await attempt('missingArg', 'validate_deployment_domain', {});
  await attempt('version', 'plugin:app|version', {});
  await attempt('dialogWrongType', 'plugin:dialog|open', { options: { multiple: 'yes' } });
  const events = [];
  const handler = bridge.transformCallback((e) => events.push(e));
  out.eventId = await bridge.invoke('plugin:event|listen', { event: 'install-progress', target: { kind: 'Any' }, handler });
  await bridge.invoke('qv_probe_emit', { count: 3 });
  const start = Date.now();
  // (The emitted events take their time on a busy machine: waited for, up to three minutes.)
  while (events.length < 9 && Date.now() - start < 180000) await new Promise((r) => setTimeout(r, 20));
  out.events = events;
  bridge.unregisterCallback(handler);
  await bridge.invoke('plugin:event|unlisten', { event: 'install-progress', eventId: out.eventId });
  await bridge.invoke('qv_probe_emit', { count: 1 });
  await new Promise((r) => setTimeout(r, 100));
  out.eventsAfterUnlisten = events.length;
  // Navigation away from the app's scheme is refused; the page stays.
  window.location.href = 'quorvane://elsewhere/index.html';
  await new Promise((r) => setTimeout(r, 200));
  window.location.href = 'http://127.0.0.1:9/';
  await new Promise((r) => setTimeout(r, 200));
  out.afterNavigation = window.location.href;
  // WebKit drops the script context that calls come in with after ten seconds without use, and
  // makes a new one at the next call: an answer given after the drop reaches the page whole, and
  // the window answers on after the next drop.
  const later = bridge.invoke('qv_probe_answer_later', { bytes: 1 << 20 });
  await bridge.invoke('qv_probe_clock_forward', { seconds: 11 });
  await bridge.invoke('qv_probe_answer_now', {});
  try {
    const text = await later;
    out.lateAnswer = { length: text.length, whole: text === 'a'.repeat(1 << 20) };
  } catch (e) { out.lateAnswer = { error: e }; }
  await bridge.invoke('qv_probe_clock_forward', { seconds: 11 });
  await attempt('afterDrop', 'plugin:app|version', {});
  await attempt('snapshot', 'qv_probe_snapshot', { path: '@SNAPSHOT@' });
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) }));
