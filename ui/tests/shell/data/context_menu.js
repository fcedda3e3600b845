// Run by window-probe: what the page's context menu offers, in a field and on the page, and
// whether any key or mouse button a browser uses for reload or history, or a reload asked of the
// web view, loads the page again.
// Text typed into a field first must still be there at the end. A page loaded a second time
// (the script runs again in the new document) reports that at once.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const { sleep } = qvProbe;
  const waitFor = (what, fn, ms) => qvProbe.waitFor(what, fn, ms);
  if (window.name === 'qv-probe-loaded') {
    await bridge.invoke('qv_probe_report', { reloaded: true });
    return;
  }
  window.name = 'qv-probe-loaded';
  await waitFor('the first step', () => document.querySelector('[data-testid=next]'));

  const field = document.createElement('input');
  field.name = 'qv-a';
  field.style.cssText = 'position:fixed;top:4px;left:4px;width:180px;z-index:10000';
  document.body.appendChild(field);
  const r = field.getBoundingClientRect();
  const inField = [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  const onPage = [Math.round(window.innerWidth * 0.6), Math.round(window.innerHeight * 0.5)];

  await bridge.invoke('qv_probe_x', { text: '', clickAt: inField });
  await waitFor('the field to take the focus', () => document.activeElement === field);
  await bridge.invoke('qv_probe_x', { text: 'Dev', delayMs: 40 });
  await waitFor('the typed text', () => field.value === 'Dev');

  // The menu as the window leaves it; a picture of the screen while it is open.
  const menuAt = async (at, shot) => {
    await bridge.invoke('qv_probe_menu', {});
    await bridge.invoke('qv_probe_press', { button: 3, at });
    await sleep(600);
    await bridge.invoke('qv_probe_screen', { path: shot, whole: true });
    const menu = await bridge.invoke('qv_probe_menu', {});
    await bridge.invoke('qv_probe_press', { chords: ['Escape'] });
    await sleep(300);
    return menu;
  };
  const out = {};
  out.fieldMenu = await menuAt(inField, '@SHOTS@-field.png');
  out.pageMenu = await menuAt(onPage, '@SHOTS@-page.png');

  // In the field, then with the focus on no field (where Backspace once went back).
  field.focus();
  await bridge.invoke('qv_probe_press', { chords: ['F5', 'ctrl+r', 'ctrl+shift+r', 'alt+Left', 'alt+Right'] });
  field.blur();
  await bridge.invoke('qv_probe_press', { chords: ['F5', 'ctrl+r', 'alt+Left', 'BackSpace'] });
  await bridge.invoke('qv_probe_press', { button: 8, at: onPage });
  await bridge.invoke('qv_probe_press', { button: 9, at: onPage });
  // Nor does a reload or a history step that the web view itself is asked for (as its menu's
  // entries and any key it binds do).
  await bridge.invoke('qv_probe_reload', {});
  await sleep(1500);
  out.value = field.value;
  out.reloaded = false;
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) + (e && e.stack ? ' at ' + e.stack : '') }));
