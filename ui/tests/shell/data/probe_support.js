// Put before every window-probe script by the window tests: a pause, a wait for a condition
// of the page polled every 50 ms, and the development fill of the wizard's answers.
const qvProbe = {
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  // Resolves with fn()'s first truthy value; fails after ms, naming what it waited for and,
  // when where() is given, where the page was.
  async waitFor(what, fn, ms, where) {
    const start = Date.now();
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() - start > ms) throw new Error('timed out waiting for ' + what + (where ? ' on "' + where() + '"' : ''));
      await qvProbe.sleep(50);
    }
  },
  // Fills every step with the development answers (the test hooks on), once the wizard shows its
  // first step; the start-up load replaces the answers when it ends, so until the fill stays.
  async devFill() {
    window.__QV_TEST_HOOKS__ = true;
    await qvProbe.waitFor('the first step', () => document.querySelector('[data-testid=next]'), 20000);
    const terms = () => document.querySelector('input[name=termsAccepted]')?.checked === true;
    for (let i = 0; i < 3 && !terms(); i++) {
      await qvProbe.sleep(1000);
      window.dispatchEvent(new CustomEvent('qv-test-dev-fill', { detail: { mode: 'fresh' } }));
      await qvProbe.sleep(300);
    }
    if (!terms()) throw new Error('the development fill did not take');
  },
};
