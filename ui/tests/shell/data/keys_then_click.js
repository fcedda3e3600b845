// Run by window-probe: a page that takes each key slowly, as a machine busy with other work does,
// typed into with real X key events and clicked the moment the typing ends. Two fields without
// handlers of their own at the top of the page; the page's one extra handler spends @COST@ ms in
// every keydown. Each row reports what both fields hold once the page has settled. The ROWS
// placeholder names the rows to run, comma-separated; empty runs them all.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const { sleep } = qvProbe;
  const cost = Number('@COST@');
  const waitFor = (what, fn, ms) => qvProbe.waitFor(what, fn, ms);
  await waitFor('the first step', () => document.querySelector('[data-testid=next]'));

  let lastEvent = performance.now();
  const seen = () => (lastEvent = performance.now());
  for (const type of ['keydown', 'keyup', 'input', 'mousedown', 'click']) window.addEventListener(type, seen, true);
  // Quiet for `ms` since the wait began as well as since the page's last event: an event from
  // before a long stop of the page (a row's own) is no sign that what came during it has been
  // handed to the page.
  const settled = (ms) => {
    const since = performance.now();
    return waitFor('the page to settle', () => performance.now() - Math.max(lastEvent, since) > ms);
  };

  const field = (name, left) => {
    const el = document.createElement('input');
    el.name = name;
    el.style.cssText = `position:fixed;top:4px;left:${left}px;width:180px;z-index:10000`;
    document.body.appendChild(el);
    return el;
  };
  const a = field('qv-a', 4);
  const b = field('qv-b', 200);
  const center = (el) => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  // Spends `ms` of the page's main thread, as a costly handler does.
  const spend = (ms) => {
    const start = performance.now();
    while (performance.now() - start < ms);
  };
  // The cost of a keydown in the row being typed (the row's own, or the page's).
  let slow = 0;
  window.addEventListener('keydown', () => spend(slow), true);
  // The cost of the next keydown alone, once (the row's own; none unless told).
  let stopKey = 0;
  window.addEventListener(
    'keydown',
    () => {
      const cost = stopKey;
      stopKey = 0;
      spend(cost);
    },
    true,
  );
  // The cost of every keyup in the row being typed (the row's own; none unless told).
  let slowUp = 0;
  window.addEventListener('keyup', () => spend(slowUp), true);
  // The key whose keyup stops the page for 5 s, once (the row's own; none unless told).
  let stopKeyup = '';
  window.addEventListener(
    'keyup',
    (event) => {
      if (!stopKeyup || event.key !== stopKeyup) return;
      stopKeyup = '';
      spend(5000);
    },
    true,
  );
  // The cost of a mousedown in the row being typed (the row's own; none unless told).
  let slowPress = 0;
  window.addEventListener('mousedown', () => spend(slowPress), true);
  // In the row being typed (the row's own; off unless told), the page dispatches a keyup of its
  // own for every keydown it takes, as a page script may.
  let fakeKeyups = false;
  window.addEventListener(
    'keydown',
    (event) => fakeKeyups && event.target.dispatchEvent(new KeyboardEvent('keyup', { key: event.key, bubbles: true })),
    true,
  );

  // With TRACE ("1"), each row reports the page's events of its try besides what the fields
  // hold, one line each: the ms since the try began, the event, the field (a, b or the
  // element's tag) and what the event carries.
  const tracing = '@TRACE@' === '1';
  let trace = [];
  let traceStart = 0;
  if (tracing) {
    const carried = {
      keydown: (e) => `${e.keyCode} ${e.key}`,
      keyup: (e) => `${e.keyCode} ${e.key}`,
      input: (e) => `${e.inputType} ${JSON.stringify(e.data)}`,
      compositionstart: (e) => JSON.stringify(e.data),
      compositionupdate: (e) => JSON.stringify(e.data),
      compositionend: (e) => JSON.stringify(e.data),
      focusin: () => '',
      mousedown: () => '',
    };
    for (const [type, detail] of Object.entries(carried))
      window.addEventListener(
        type,
        (e) => {
          const where = e.target === a ? 'a' : e.target === b ? 'b' : String(e.target && e.target.tagName).toLowerCase();
          trace.push(`${Math.round(performance.now() - traceStart)} ${type} ${where} ${detail(e)}`.trim());
        },
        true,
      );
  }

  // With TIMES ("1"), each row reports besides what the fields hold how late the page had the
  // last key typed before the click, as wall-clock ms (Date.now(), the clock the probe's answer
  // reads too): times.sent, when the probe sent it; times.got, when the page had its keyup
  // (null when it had none); times.start and times.end, when the try began and ended.
  const timing = '@TIMES@' === '1';
  // The releases the page had in a try, of any key the user typed (not a page script's own):
  // a try ends once it has had one for each key it typed (or a while with none).
  let released = 0;
  window.addEventListener('keyup', (e) => { if (e.isTrusted) released += 1; }, true);
  let keyups = [];
  if (timing) window.addEventListener('keyup', (e) => keyups.push({ at: Date.now(), key: e.key.toLowerCase() }), true);
  // A text's keystrokes as the page's keyup events name them (in lower case): "{name}" is the
  // key of that keysym ("{Return}", "{dead_acute}"), "{name*2}" that key struck twice.
  const strokes = (text) =>
    [...text.matchAll(/\{([^}]+)\}|./gsu)].flatMap((m) => {
      if (m[1] === undefined) return [m[0].toLowerCase()];
      const [name, times] = m[1].split('*');
      const key = name.startsWith('dead_') ? 'dead' : ({ Return: 'enter', BackSpace: 'backspace', space: ' ' }[name] ?? name.toLowerCase());
      return Array(Number(times) || 1).fill(key);
    });
  // The trusted keyups the page has had in the try, by key (in lower case, as strokes names them).
  let ups = new Map();
  window.addEventListener('keyup', (e) => e.isTrusted && ups.set(e.key.toLowerCase(), (ups.get(e.key.toLowerCase()) ?? 0) + 1), true);
  // Until the page has had the keyup of every keystroke of `text` (on a page whose main thread
  // stops, the probe's answer can come before the input the window let go during the stop).
  const keysSeen = (text) => {
    const want = new Map();
    for (const k of strokes(text)) want.set(k, (want.get(k) ?? 0) + 1);
    const missing = () => [...want].filter(([k, n]) => (ups.get(k) ?? 0) < n);
    return waitFor(`the keyups of ${JSON.stringify(text)}`, () => missing().length === 0, 60000).catch((e) => {
      throw new Error(`${e.message} (short of: ${missing().map(([k, n]) => `${JSON.stringify(k)} ${ups.get(k) ?? 0} of ${n}`).join(', ')})`);
    });
  };
  // When the page had the keyup of the last key of `text` (typed before `after`), or null. Of
  // the try's keyups of that key: the last, when `after` has no such key; else the one its
  // strokes in `text` count to. (From the end where it can: earlier keys of a text may reach
  // the page under another name, a letter composed with a dead key before it.)
  const lastKeyup = (text, after) => {
    const typed = strokes(text);
    if (typed.length === 0) return null;
    const key = typed[typed.length - 1];
    const ups = keyups.filter((k) => k.key === key);
    const found = strokes(after).includes(key) ? ups[typed.filter((k) => k === key).length - 1] : ups[ups.length - 1];
    return found ? found.at : null;
  };

  // What field b is given, by the mouse, in a row.
  let mouse = { mousedown: 0, dblclick: 0 };
  for (const type of ['mousedown', 'dblclick']) b.addEventListener(type, () => (mouse[type] += 1));

  // focus: where the typing starts ("a", or "none": no field has the focus, so the page handles
  // none of the keys); text: typed 40 ms a key; then, `pause` ms later, a click on field b
  // (`clicks` in a row, on the start of what b holds already) and `after` typed at once.
  // seam: a fault of the window's input order made once before the typing (qv_probe_input_seam);
  // again: once the page has settled, another click on b and this typed at once, on a page whose
  // mousedown costs `pressCost` ms. cost and keyupCost: what each keydown and keyup of the row
  // costs, ms; settle: how long the page is quiet before the row's fields are read, ms; delay: ms
  // between the keys, 40 unless told; stallInputMethod: ms the input method is held up after each
  // key (qv_probe_x's stallInputMethodMs); keysSeen: the row's fields are read only once the page
  // has had the keyup of every key typed in it (a row whose keys all reach the page as themselves).
  const allRows = [
    { name: 'click', focus: 'a', text: 'abcDEFghij.-/kl' },
    { name: 'click then type', focus: 'a', text: 'abcdef', after: 'ghij' },
    { name: 'click 40 ms later', focus: 'a', text: 'abcDEFghij.-/kl', pause: 40 },
    // GNOME's compositor: its input method stopped from the last key on for 50 ms, and the click
    // at once, so that the last key typed before the click comes after it.
    { name: 'a key the compositor hands on after the click', focus: 'a', text: 'abcDEFghij.-/kl', lateLastKey: 50 },
    // A key pressed and released twice within one millisecond (the two strokes alike but for
    // nothing), the last before the click.
    { name: 'a key twice in a millisecond', focus: 'a', text: 'abc{d*2}' },
    // The same two on a page 120 ms a keydown, beside rows of a page that keeps up.
    { name: 'click on a slow page', focus: 'a', text: 'abcDEFghij.-/kl', cost: 120 },
    { name: 'click then type on a slow page', focus: 'a', text: 'abcdef', after: 'ghij', cost: 120 },
    // And a click at once and 100 ms after the last key on a page that keeps up, whatever the
    // page's cost (repeated as the rest).
    { name: 'click on a page that keeps up', focus: 'a', text: 'abcDEFghij.-/kl', cost: 0 },
    { name: 'click 100 ms later on a page that keeps up', focus: 'a', text: 'abcDEFghij.-/kl', pause: 100, cost: 0 },
    { name: 'keys the page does not handle', focus: 'none', text: 'xyzXYZ', after: 'q' },
    // Far more keys waiting than WebKit hands back at once, a Shift among them.
    { name: 'a capital far behind', focus: 'a', text: 'abcdefghijklmnopqrstUvwxyzabcdefghijklmn', after: 'xyz' },
    { name: 'double-click', focus: 'a', text: 'abcdef', clicks: 2, b: 'one two three' },
    // Dead keys (GTK's own input method composes them; WebKit gives the page a keydown of its
    // own for each composed letter and none for the dead key).
    { name: 'dead keys', focus: 'a', text: '{dead_acute}elodie {dead_diaeresis}E', after: 'xy' },
    // Accented words typed quickly with the dead keys of a layout that has them (us intl: the
    // apostrophe is its acute with a space), the click at once after the last key.
    { name: 'accented words', focus: 'a', text: 'caf{dead_acute}e-r{dead_acute}esum{dead_acute}e-na{dead_diaeresis}ive-l{dead_acute} -id{dead_acute}ee-' },
    // A dead key still waiting for its letter when the click comes: nothing to wait for.
    { name: 'a pending dead key', focus: 'a', text: 'abc{dead_acute}', after: 'xy' },
    // The same with a Shift pressed and released after the dead key, on a page that keeps up: a
    // modifier asks the input method for nothing.
    { name: 'a pending dead key then Shift', focus: 'a', text: 'abc{dead_acute}{Shift_L}', after: 'xy', cost: 0 },
    // The window's question about the click fails; a new document comes in during a hold.
    { name: 'a click the page cannot count', focus: 'a', text: 'abcdef', after: 'ghij', seam: 'press answer' },
    { name: 'a load during a hold', focus: 'a', text: 'abcdef', seam: 'load in hold', again: 'ghij', pressCost: 200 },
    // The page's main thread stops for 5 s (a long script) in the first keydown before the
    // click, or in the last keyup before it (after the window's counter has counted it), so that
    // the click reaches a page that does not run.
    { name: 'a page that stops before the click', focus: 'a', text: 'abcdef', stopKey: 5000, keysSeen: true },
    { name: 'a page that stops at the click', focus: 'a', text: 'abc', after: 'def', stopKeyup: 'c', keysSeen: true },
    // A page that runs, but slowly: 1.5 s in every keydown and every keyup (each key takes it
    // 3 s, longer than it stays without a key or answers a question).
    // An input method that a busy machine holds up: 900 ms after each key (typed a second apart),
    // and after the last one while the click comes.
    { name: 'a slow input method', focus: 'a', text: 'abc', after: 'de', delay: 1000, stallInputMethod: 900 },
    { name: 'a page that takes each key slowly', focus: 'a', text: 'abc', after: 'de', cost: 1500, keyupCost: 1500, settle: 5000, keysSeen: true },
    // The same with more keys before the click: the page answers the window's looks at its own
    // slow pace, and its count of keyups stands still for longer than a stall while it takes
    // each key.
    { name: 'a page that takes many keys slowly', focus: 'a', text: 'abcdefg', after: 'xy', cost: 1500, keyupCost: 1500, settle: 5000, keysSeen: true },
    // The last key's release comes after the click (the key is still down when the button goes).
    { name: 'a release after the click', focus: 'a', text: 'abcdef', lateRelease: true },
    { name: 'a release after the click then type', focus: 'a', text: 'abcdef', after: 'ghij', lateRelease: true },
    // The last key's release goes to another client's window, which takes the focus while the
    // key is down (X11 only); the focus comes back before the click, on a page that keeps up.
    { name: 'a release in another window', focus: 'a', text: 'abcdef', releaseElsewhere: true, cost: 0 },
    // A page script that dispatches a keyup of its own for every keydown.
    { name: 'a page that fakes keyups', focus: 'a', text: 'abcDEFghij.-/kl', fakeKeyups: true },
    // A press on the window's title bar (one the toolkit draws itself), above the page.
    { name: 'a press on the title bar', focus: 'a', text: 'abcdef', titleBar: true },
    // A composing input method: romaji turned into kana, committed by Return.
    { name: 'composition', focus: 'a', text: 'nihongo{Return}' },
    // The same, and romaji typed at once after the click: composed in the clicked field.
    { name: 'composition then type', focus: 'a', text: 'nihongo{Return}', after: 'watashi{Return}' },
    // A composition still open (nothing asked to commit it) when the click comes.
    { name: 'an open composition', focus: 'a', text: 'watashi' },
    // The same, and romaji typed at once after the click: composed afresh in the clicked field.
    { name: 'an open composition then type', focus: 'a', text: 'watashi', after: 'kana{Return}' },
  ];
  // Between the last key and the click, ms (PAUSE placeholder).
  const pause = Number('@PAUSE@') || 0;
  const only = '@ROWS@'.split(',').filter((n) => n);
  const rows = only.length ? allRows.filter((r) => only.includes(r.name)) : allRows;
  const out = { rows: {} };
  // Each row REPEAT times (placeholder; once unless told), reported as "name #1", "name #2", …;
  // a row on a slow page once.
  const repeat = Number('@REPEAT@') || 1;
  const tries = rows.flatMap((row) =>
    repeat > 1 && !row.cost ? Array.from({ length: repeat }, (_, i) => ({ ...row, name: `${row.name} #${i + 1}` })) : [row],
  );
  for (const row of tries) {
    slow = 0;
    a.value = '';
    b.value = row.b ?? '';
    const clickAt = row.titleBar ? [center(b)[0], -12]
      : row.b ? [Math.round(b.getBoundingClientRect().left + 10), center(b)[1]] : center(b);
    // A real click gives the window the focus; then the field's own focus, or none.
    await bridge.invoke('qv_probe_x', { text: '', clickAt: center(a) });
    await waitFor('the field to take the focus', () => document.activeElement === a);
    if (row.focus === 'none') a.blur();
    await settled(400);
    slow = row.cost ?? cost;
    mouse = { mousedown: 0, dblclick: 0 };
    if (row.seam) await bridge.invoke('qv_probe_input_seam', { seam: row.seam });
    slowUp = row.keyupCost ?? 0;
    stopKey = row.stopKey ?? 0;
    stopKeyup = row.stopKeyup ?? '';
    fakeKeyups = row.fakeKeyups ?? false;
    trace = [];
    traceStart = performance.now();
    keyups = [];
    released = 0;
    ups = new Map();
    const start = Date.now();
    const sent = await bridge.invoke('qv_probe_x', { text: row.text, delayMs: row.delay ?? 40, stallInputMethodMs: row.stallInputMethod ?? 0, clickAt, clicks: row.clicks ?? 1, pauseMs: row.pause ?? pause, lateLastKeyMs: row.lateLastKey ?? 0, after: row.after ?? '', lateRelease: row.lateRelease ?? false, releaseElsewhere: row.releaseElsewhere ?? false });
    if (row.keysSeen) await keysSeen((row.text ?? '') + (row.after ?? ''));
    // (A page that keeps up has its last key, put back or committed, well within a second.) On
    // a busy machine the window may still hold keys after the page fell quiet, as long as the
    // page and the input method were seen to take lately: the fields are read once the page has
    // had a release for every key typed, or has had nothing for longer than the window holds
    // anything.
    const allReleased = (text) => () => released >= strokes(text).length || performance.now() - lastEvent > 8000;
    await settled(row.settle ?? ((row.cost ?? cost) > 0 ? 1500 : 1000));
    await waitFor("the releases of the try's keys", allReleased(row.text + (row.after ?? '')));
    if (row.again) {
      slowPress = row.pressCost ?? 0;
      released = 0;
      await bridge.invoke('qv_probe_x', { text: '', clickAt, after: row.again });
      await settled(1000);
      await waitFor("the releases of the keys after the second click", allReleased(row.again));
      slowPress = 0;
    }
    slow = 0;
    slowUp = 0;
    fakeKeyups = false;
    out.rows[row.name] = { a: a.value, b: b.value };
    if (tracing) out.rows[row.name].trace = trace;
    if (timing)
      out.rows[row.name].times = {
        sent: sent?.lastKeyMs ?? null,
        got: lastKeyup(row.text, row.after ?? ''),
        start,
        end: Date.now(),
      };
    if (row.clicks) out.rows[row.name].mouse = { ...mouse, selected: b.value.slice(b.selectionStart, b.selectionEnd) };
  }
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) + (e && e.stack ? ' at ' + e.stack : '') }));
