// Run by window-probe: types into the wizard's heavy fields with real X key events and acts at
// once, as an operator does. @MODE@ is "act" or "measure"; @TRIES@ the tries per field.
//
// act: each field is emptied, a text is typed at 25 keys a second and, the moment the last key
// has gone out, another field, Validate or Next is clicked. A try holds when the field holds the
// whole text (for Next: once Back has brought the step back from the stored answers) and every
// other field of the step kept its text.
// measure: each field (the ones above, and the admin e-mail and the SMTP display name), and a
// plain input without handlers put on the page, takes 12 keys 300 ms apart; for each key the time
// from its keydown to a task queued from its input event.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const mode = '@MODE@';
  const tries = Number('@TRIES@');
  const heading = () => document.querySelector('h1')?.textContent ?? '';
  const waitFor = (what, fn, ms) => qvProbe.waitFor(what, fn, ms, heading);
  const nextButton = () => document.querySelector('[data-testid=next]');
  const out = { mode, fields: {} };

  // The last key or input event the page took: the page is settled once none came for a while.
  let lastEvent = performance.now();
  const seen = () => (lastEvent = performance.now());
  for (const type of ['keydown', 'keyup', 'input', 'mousedown', 'click']) window.addEventListener(type, seen, true);
  const settled = (ms = 1200) => waitFor('the page to settle', () => performance.now() - lastEvent > ms);
  // The releases and presses the page had in a try: a try is read once it has had a release for
  // each key typed and the click after them (or a while with nothing): on a busy machine the
  // window may still hold the keys or the click when the page falls quiet.
  let released = 0;
  let pressed = 0;
  window.addEventListener('keyup', () => (released += 1), true);
  window.addEventListener('mousedown', () => (pressed += 1), true);

  const center = (el) => {
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  // Focuses `el` with a real click and empties it with Ctrl+A, BackSpace (its text selected first).
  const focusAndClear = async (el) => {
    for (let i = 0; i < 5 && document.activeElement !== el; i++) {
      await bridge.invoke('qv_probe_x', { text: '', clickAt: center(el) });
      await settled(300);
    }
    if (document.activeElement !== el) throw new Error('the field ' + (el.name || el.ariaLabel) + ' took no focus');
    el.select();
    await bridge.invoke('qv_probe_x', { text: '', clear: true });
    await waitFor('the field to be empty', () => el.value === '');
    await settled(600);
  };

  await qvProbe.devFill();
  const go = async (button) => {
    const before = heading();
    button.click();
    await waitFor('the step after ' + before, () => heading() !== before);
    await settled(300);
  };
  await go(nextButton()); // Apps
  await go(nextButton()); // Infrastructure
  const infraHeading = heading();

  const row = (key, i) => document.querySelectorAll(`[data-testid=section-${key}] [data-testid=vm-row] input`)[i];
  const validate = (key) =>
    [...document.querySelectorAll(`[data-testid=section-${key}] button`)].find((b) => b.textContent.trim() === 'Validate');
  const keyPath = () => document.querySelector('.qv-file-path input');
  const named = (n) => () => document.querySelector(`input[name=${n}]`);
  const onStep = async (title) => {
    if (heading() === title) return;
    const back = [...document.querySelectorAll('.qv-footer button')].find((b) => b.textContent.trim() === 'Back');
    await go(back);
    if (heading() !== title) throw new Error('not back on ' + title);
  };
  // The values of every text field of the step but `except`.
  const others = (except) =>
    [...document.querySelectorAll('.qv-step input:not([type=checkbox]):not([type=radio]), input[name^=qv-plain]')]
      .filter((i) => i !== except)
      .map((i) => (i.name || i.ariaLabel) + '=' + i.value);

  // The address first: Validate checks the SSH fields before the rows, and the port's try leaves
  // a port no check accepts.
  const fields = [
    { name: 'address_row', step: 'infrastructure', el: () => row('control_plane_nodes', 0), text: '127.45.0.12', act: 'validate' },
    { name: 'ssh_user', step: 'infrastructure', el: named('ssh_user'), text: 'operatoraccountforthenodes2026', act: 'field', target: named('ssh_port') },
    { name: 'ssh_port', step: 'infrastructure', el: named('ssh_port'), text: '220022002200220022002200220022', act: 'field', target: named('ssh_user') },
    { name: 'ssh_key_path', step: 'infrastructure', el: keyPath, text: '/home/operator/.ssh/id_ed25519', act: 'next' },
    { name: 'domain', step: 'configuration', el: named('domain'), text: 'platform.operators.example.com', act: 'field', target: named('noticeEmail') },
    { name: 'admin_first_name', step: 'configuration', el: named('firstName'), text: 'Administratorofthewholeplatfor', act: 'field', target: named('lastName') },
    { name: 'admin_username', step: 'configuration', el: named('username'), text: 'administratorofthewholeplatfor', act: 'next' },
  ];
  let configHeading = null;
  const toStep = async (step) => {
    if (step === 'infrastructure') return onStep(infraHeading);
    if (configHeading === null) {
      await onStep(infraHeading);
      await go(nextButton());
      configHeading = heading();
    }
    return onStep(configHeading);
  };

  if (mode === 'measure') {
    // A style sheet to try on the page as it is (bench-typing's QV_TYPING_CSS), empty as shipped.
    const css = '@CSS@';
    if (css) document.head.appendChild(Object.assign(document.createElement('style'), { textContent: css }));
    const plain = document.createElement('input');
    plain.id = 'qv-plain';
    plain.style.cssText = 'position:fixed;top:4px;left:4px;width:200px;z-index:10000';
    document.body.appendChild(plain);
    let down = 0;
    const times = [];
    window.addEventListener('keydown', () => (down = performance.now()), true);
    window.addEventListener(
      'input',
      () => {
        const start = down;
        const ch = new MessageChannel();
        ch.port1.onmessage = () => times.push(performance.now() - start);
        ch.port2.postMessage(0);
      },
      true,
    );
    const stats = (v) => {
      const s = [...v].sort((a, b) => a - b);
      const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
      return { keys: s.length, median: +at(0.5).toFixed(1), p90: +at(0.9).toFixed(1), max: +s[s.length - 1].toFixed(1), times: s.map((x) => +x.toFixed(1)) };
    };
    const measured = [
      { name: 'plain_input', step: 'infrastructure', el: () => plain },
      ...fields,
      { name: 'admin_email', step: 'configuration', el: named('adminEmail') },
      { name: 'display_name', step: 'configuration', el: named('smtpFromName') },
    ];
    for (const f of measured) {
      await toStep(f.step);
      const el = f.el();
      await focusAndClear(el);
      times.length = 0;
      await bridge.invoke('qv_probe_x', { text: 'abcdefghijkl', delayMs: 300 });
      await settled(800);
      out.fields[f.name] = stats(times);
    }
    await bridge.invoke('qv_probe_report', out);
    return;
  }

  // With @PLAIN@ true, first two plain inputs without handlers on the same page: the window's own
  // order of keys and clicks, apart from the wizard's fields.
  if ('@PLAIN@' === 'true') {
    const plain = (id, left) => {
      const el = document.createElement('input');
      el.name = id;
      el.style.cssText = `position:fixed;top:4px;left:${left}px;width:180px;z-index:10000`;
      document.body.appendChild(el);
      return () => el;
    };
    fields.unshift({ name: 'plain_input', step: 'infrastructure', el: plain('qv-plain-a', 4), text: 'operatoraccountforthenodes2026', act: 'field', target: plain('qv-plain-b', 200) });
  }
  for (const f of fields) {
    const tally = { held: 0, lost: 0, failures: [] };
    for (let t = 0; t < tries; t++) {
      await toStep(f.step);
      const el = f.el();
      await focusAndClear(el);
      const before = others(el);
      const target = f.act === 'field' ? f.target() : f.act === 'next' ? nextButton() : validate('control_plane_nodes');
      const stepTitle = heading();
      released = 0;
      pressed = 0;
      await bridge.invoke('qv_probe_x', { text: f.text, delayMs: 40, clickAt: center(target) });
      await settled();
      await waitFor("the releases of the try's keys and its click", () => (released >= [...f.text].length && pressed >= 1) || performance.now() - lastEvent > 8000);
      let failure = null;
      if (f.act === 'validate') {
        await waitFor('the check to end', () => !target.disabled && !target.querySelector('.omk-spinner') && !target.getAttribute('aria-busy'));
        await settled(600);
        const error = el.closest('.omk-field')?.querySelector('.omk-field__error')?.textContent ?? '';
        if (error.startsWith('Enter an IP address')) failure = 'checked as no address: ' + error;
      }
      if (f.act === 'next') {
        // Next runs the step's checks first, which a busy machine answers late: the next step,
        // or a minute on this one (a check that refused the text, or a Next that never came).
        await waitFor('the step after ' + stepTitle, () => heading() !== stepTitle, 60000).catch(() => null);
        if (heading() === stepTitle) failure = 'Next did not go on: ' + (document.querySelector('.omk-field--error')?.textContent ?? '');
        else await onStep(stepTitle);
      }
      const now = f.el();
      if (now.value !== f.text) failure = (failure ? failure + '; ' : '') + 'field holds "' + now.value + '"';
      const after = others(now);
      const moved = after.filter((v, i) => v !== before[i]);
      if (f.act !== 'validate' && moved.length > 0) failure = (failure ? failure + '; ' : '') + 'changed: ' + moved.join(', ');
      if (failure) {
        tally.lost += 1;
        tally.failures.push(failure);
      } else tally.held += 1;
    }
    out.fields[f.name] = tally;
    await bridge.invoke('qv_probe_log', { field: f.name, ...tally });
  }
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) + (e && e.stack ? ' at ' + e.stack : '') }));
