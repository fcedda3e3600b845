// Run by window-probe (tools/step-shots): walks every step of the wizard with the development
// fill in the language @LANG@, at each of the window sizes @SIZES@ ("WxH,WxH"), and for each step
// and size takes the window's pixels at the top of the step and scrolled to its end (files named
// @SHOTS@-LANG-SIZE-STEP-top.png and -end.png), with the telemetry notice and the language list open on
// Welcome. Reports, for each of those states, the box of every element of the
// wizard and the step's scroll sizes, so that two builds can be compared box by box.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const { sleep } = qvProbe;
  const lang = '@LANG@';
  const sizes = '@SIZES@'.split(',').map((s) => s.split('x').map(Number));
  const heading = () => document.querySelector('h1')?.textContent ?? '';
  const waitFor = (what, fn, ms) => qvProbe.waitFor(what, fn, ms, heading);
  const container = () => document.querySelector('.qv-step-container');
  const next = () => document.querySelector('[data-testid=next]');
  const out = { lang, states: {} };

  // Every element of the wizard with its box, in document order; the modal, lists and toasts too.
  const boxes = () => {
    const found = [];
    const walk = (el, path) => {
      const r = el.getBoundingClientRect();
      const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
      const here = path + '/' + el.tagName.toLowerCase() + cls;
      found.push(here + ' ' + [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 10) / 10).join(' '));
      [...el.children].forEach((c) => walk(c, here));
    };
    [...document.body.children].filter((c) => c.tagName !== 'SCRIPT').forEach((c) => walk(c, ''));
    return found;
  };
  const record = async (name) => {
    const c = container();
    await sleep(250);
    const state = { scroll: c ? [c.scrollWidth, c.scrollHeight, c.clientWidth, c.clientHeight] : null, top: boxes() };
    await bridge.invoke('qv_probe_screen', { path: `@SHOTS@-${name}-top.png` });
    if (c && c.scrollHeight > c.clientHeight) {
      c.scrollTo(0, 1e6);
      await sleep(250);
      state.end = boxes();
      state.scrollTop = c.scrollTop;
      await bridge.invoke('qv_probe_screen', { path: `@SHOTS@-${name}-end.png` });
      c.scrollTo(0, 0);
      await sleep(100);
    }
    out.states[name] = state;
  };
  const resize = async ([w, h]) => {
    await bridge.invoke('qv_probe_resize', { width: w, height: h });
    await waitFor(`the window at ${w}x${h}`, () => window.innerWidth === w && window.innerHeight === h);
    await sleep(300);
  };
  const eachSize = async (step, also) => {
    for (const size of sizes) {
      await resize(size);
      await record(`${lang}-${size.join('x')}-${step}`);
      if (also) await also(`${lang}-${size.join('x')}-${step}`);
    }
  };

  await qvProbe.devFill();
  if (lang !== 'en') {
    document.querySelector('.qv-language-select [role=combobox]').click();
    const option = await waitFor('the language list', () =>
      [...document.querySelectorAll('[role=option]')].find((o) => o.textContent.trim() === '@LANG_NAME@'),
    );
    option.click();
    await waitFor('the page in ' + lang, () => document.documentElement.lang === lang);
    await sleep(500);
  }

  await eachSize('welcome', async (name) => {
    document.querySelector('.qv-step .omk-link-button').click();
    await waitFor('the telemetry notice', () => document.querySelector('[role=dialog]'));
    await record(name + '-notice');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await waitFor('the notice closed', () => !document.querySelector('[role=dialog]'));
    document.querySelector('.qv-language-select [role=combobox]').click();
    await waitFor('the language list', () => document.querySelector('[role=listbox]'));
    await record(name + '-languages');
    document.querySelector('.qv-language-select [role=combobox]').click();
    await waitFor('the language list closed', () => !document.querySelector('[role=listbox]'));
  });
  const steps = ['apps', 'infrastructure', 'configuration', 'review'];
  for (const step of steps) {
    const before = heading();
    next().click();
    await waitFor('the step after ' + before, () => heading() !== before);
    await sleep(300);
    await eachSize(step);
  }
  await bridge.invoke('qv_probe_hold_install', {});
  const install = document.querySelector('.qv-footer__end button:last-child');
  install.click();
  await waitFor('the install step', () => !document.querySelector('.qv-footer'));
  await sleep(1000);
  await eachSize('install');
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) + (e && e.stack ? ' at ' + e.stack : '') }));
