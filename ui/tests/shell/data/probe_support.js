// Put before every window-probe script by the window tests: a pause, and a wait for a condition
// of the page polled every 50 ms.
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
};
