// Run by window-probe: asks for a larger window, then for one below the minimum size, and
// reports the sizes the page saw; at the size it got, looks for controls cut by the window or
// their scroll container on the first three steps, and opens the language list. @SHOTS@ is the
// prefix of the snapshot files.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const { sleep } = qvProbe;
  const waitFor = (what, fn, ms) => qvProbe.waitFor(what, fn, ms);
  const size = () => [window.innerWidth, window.innerHeight];
  // The size once it has not changed for half a second.
  const settled = async () => {
    let last = size().join('x');
    for (let still = 0; still < 10; ) {
      await sleep(50);
      const now = size().join('x');
      still = now === last ? still + 1 : 0;
      last = now;
    }
    return size();
  };
  const heading = () => document.querySelector('h1')?.textContent ?? '';
  // Every visible control or label that reaches past the window or past the side of its
  // scroll container, and any container that scrolls sideways.
  const cut = () => {
    const found = [];
    const container = document.querySelector('.qv-step-container');
    if (container && container.scrollWidth > container.clientWidth + 1)
      found.push('the step scrolls sideways: ' + container.scrollWidth + ' > ' + container.clientWidth);
    if (document.documentElement.scrollWidth > window.innerWidth + 1)
      found.push('the page scrolls sideways: ' + document.documentElement.scrollWidth);
    const bounds = container?.getBoundingClientRect();
    for (const el of document.querySelectorAll('input, button, select, textarea, label, [role=combobox]')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      if (el.type === 'checkbox' || el.type === 'radio' || el.type === 'file') continue;
      const name = el.tagName.toLowerCase() + ' "' + (el.name || el.textContent.trim().slice(0, 30)) + '"';
      if (r.left < -1 || r.right > window.innerWidth + 1) found.push(name + ' outside the window: ' + r.left + '..' + r.right);
      else if (bounds && container.contains(el) && (r.left < bounds.left - 1 || r.right > bounds.right + 1))
        found.push(name + ' past the step: ' + r.left + '..' + r.right);
      if (el.tagName === 'INPUT' && r.width < 100) found.push(name + ' only ' + r.width + 'px wide');
    }
    return found;
  };
  const out = { steps: {} };
  await waitFor('the first step', () => document.querySelector('[data-testid=next]'));
  out.initial = await settled();
  await bridge.invoke('qv_probe_resize', { width: 1100, height: 640 });
  await waitFor('the window at 1100x640', () => size().join('x') === '1100x640');
  out.larger = size();
  await bridge.invoke('qv_probe_resize', { width: 800, height: 560 });
  out.smaller = await settled();

  out.steps.welcome = cut();
  const language = document.querySelector('.qv-language-select [role=combobox]');
  language.click();
  const list = await waitFor('the language list', () => document.querySelector('[role=listbox]'));
  await sleep(200);
  const r = list.getBoundingClientRect();
  out.languageList = {
    top: r.top,
    bottom: r.bottom,
    left: r.left,
    right: r.right,
    scrolls: list.scrollHeight > list.clientHeight,
    options: list.querySelectorAll('[role=option]').length,
  };
  await bridge.invoke('qv_probe_snapshot', { path: '@SHOTS@-language-list.png' });
  language.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  await waitFor('the language list closed', () => !document.querySelector('[role=listbox]'));

  document.querySelector('input[name=termsAccepted]').click();
  for (const step of ['apps', 'infrastructure']) {
    const before = heading();
    document.querySelector('[data-testid=next]').click();
    await waitFor('the step after ' + before, () => heading() !== before);
    await sleep(300);
    out.steps[step] = cut();
    const container = document.querySelector('.qv-step-container');
    container.scrollTo(0, 1e6);
    await sleep(100);
    out.steps[step] = out.steps[step].concat(cut());
    container.scrollTo(0, 0);
  }
  await sleep(200);
  await bridge.invoke('qv_probe_snapshot', { path: '@SHOTS@-infrastructure.png' });
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) }));
