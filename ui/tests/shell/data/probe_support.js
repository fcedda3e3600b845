// Put before every window-probe script by the window tests: a pause, a wait for a condition
// of the page polled every 50 ms, and the development fill of the wizard's answers.
const qvProbe = {
  // How long the page may take to reach what a wait waits for (a step, a fill, a field's
  // answer) on a machine busy with other work: a wait ends by it only when the page is stuck.
  patience: 180000,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  // Resolves with fn()'s first truthy value; fails after ms (the patience unless given), naming
  // what it waited for, how long, and, when where() is given, where the page was.
  async waitFor(what, fn, ms, where) {
    const limit = ms ?? qvProbe.patience;
    const start = Date.now();
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() - start > limit)
        throw new Error('timed out after ' + Math.round(limit / 1000) + ' s waiting for ' + what + (where ? ' on "' + where() + '"' : ''));
      await qvProbe.sleep(50);
    }
  },
  // Fills every step with the development answers (the test hooks on), once the wizard has
  // ended its start-up load (until then it shows no step's fields: the load replaces the answers
  // when it ends), and until the fill has taken.
  async devFill() {
    window.__QV_TEST_HOOKS__ = true;
    const terms = () => document.querySelector('input[name=termsAccepted]');
    await qvProbe.waitFor('the first step with its fields (the start-up load ended)', () => document.querySelector('[data-testid=next]') && terms());
    const start = Date.now();
    while (terms()?.checked !== true) {
      if (Date.now() - start > qvProbe.patience)
        throw new Error('the development fill did not take within ' + qvProbe.patience / 1000 + ' s (terms field ' + (terms() ? 'shown, unchecked' : 'gone') + ')');
      window.dispatchEvent(new CustomEvent('qv-test-dev-fill', { detail: { mode: 'fresh' } }));
      // The fill is a state change of the page: it shows at its next render.
      await qvProbe.waitFor('the fill to show', () => terms()?.checked === true, 5000).catch(() => null);
    }
  },
};
