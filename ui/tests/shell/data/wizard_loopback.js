// Run by window-probe: walks the real wizard as an operator would, with the answers of the
// loopback install (placeholders filled by the test), presses Install and waits for the run's
// end. Nothing is filled behind the page's back: every value goes through an input event, every
// check is the page's own button or Next. @SHOTS@ is the prefix of the snapshot files.
(async function () {
  const bridge = window.__QV_BRIDGE__;
  const answers = @ANSWERS@;
  const { sleep } = qvProbe;
  const waitFor = (what, fn, ms) => qvProbe.waitFor(what, fn, ms, heading);
  const heading = () => document.querySelector('h1')?.textContent ?? '';
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  // One field at a time, as typing does: the page renders between two fields.
  const type = async (input, value) => {
    if (!input) throw new Error('no field for "' + value + '" on "' + heading() + '"');
    input.focus();
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
    input.blur();
    await sleep(60);
  };
  const named = (name) => document.querySelector('input[name="' + name + '"]');
  const labelled = (text) => {
    const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === text);
    return label ? document.getElementById(label.htmlFor) ?? label.querySelector('input') : null;
  };
  const button = (root, text) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const errors = () =>
    [...document.querySelectorAll('.omk-field--error, [role=alert], .qv-section-alert')]
      .map((el) => el.textContent.trim())
      .filter((t) => t !== '');
  const shot = (name) => bridge.invoke('qv_probe_snapshot', { path: '@SHOTS@-' + name + '.png' });
  const next = async () => {
    const before = heading();
    out.headings.push(before);
    document.querySelector('[data-testid=next]').click();
    try {
      await waitFor('the step after ' + before, () => heading() !== before);
    } catch (e) {
      throw new Error(e.message + '; errors shown: ' + JSON.stringify(errors()));
    }
  };
  const out = { headings: [], events: [] };
  const handler = bridge.transformCallback((e) => out.events.push(e.payload.id + ' ' + e.payload.status));
  await bridge.invoke('plugin:event|listen', { event: 'install-progress', target: { kind: 'Any' }, handler });

  // Welcome: the terms, telemetry left off.
  await waitFor('the first step', () => named('termsAccepted'));
  await sleep(500);
  named('termsAccepted').click();
  await waitFor('the terms accepted', () => named('termsAccepted').checked);
  await next();

  // Apps: the chosen modules besides the system ones.
  for (const id of answers.modules) {
    const card = await waitFor('the module ' + id, () => document.querySelector('[data-testid="module-' + id + '"]'));
    if (card.getAttribute('aria-pressed') !== 'true') card.click();
    await waitFor('the module ' + id + ' selected', () => card.getAttribute('aria-pressed') === 'true');
  }
  await next();

  // Infrastructure: the SSH answers, the machines, and each section's own check.
  await waitFor('the SSH user field', () => named('ssh_user'));
  await type(named('ssh_user'), answers.user);
  await type(document.querySelector('.qv-file-path input'), answers.key);
  await type(named('ssh_port'), String(answers.port));
  const sectionRows = (key) => [...document.querySelectorAll('[data-testid=section-' + key + '] [data-testid=vm-row] input')];
  for (const [i, host] of answers.control_plane.entries()) await type(sectionRows('control_plane_nodes')[i], host);
  for (const [i, host] of answers.workers.entries()) await type(sectionRows('worker_nodes')[i], host);
  for (const key of ['control_plane_nodes', 'worker_nodes']) {
    const section = document.querySelector('[data-testid=section-' + key + ']');
    const count = key === 'worker_nodes' ? answers.workers.length : answers.control_plane.length;
    button(section, 'Validate').click();
    await waitFor(
      'the machine check of ' + key,
      () => section.textContent.includes('Connected: ' + count + '/' + count) || errors().length > 0,
      90000,
    );
  }
  out.infrastructureErrors = errors();
  await sleep(300);
  await shot('infrastructure');
  await next();

  // Configuration: domain, an uploaded certificate, the SMTP server, the administrator.
  await waitFor('the domain field', () => named('domain'));
  await type(named('domain'), answers.domain);
  await type(named('noticeEmail'), answers.notice_email);
  document.querySelector('input[name=certificateMethod][value=manual]').click();
  await waitFor('the upload card', () => document.querySelector('[data-testid=upload-card]'));
  await type(labelled('Fullchain certificate file'), answers.cert);
  await type(labelled('Private key file'), answers.cert_key);
  await type(named('smtpHost'), answers.smtp.host);
  await type(named('smtpPort'), String(answers.smtp.port));
  await type(named('smtpUsername'), answers.smtp.username);
  await type(named('smtpPassword'), answers.smtp.password);
  await type(named('smtpFrom'), answers.smtp.from);
  await type(named('firstName'), 'Ada');
  await type(named('lastName'), 'Admin');
  await type(named('adminEmail'), 'admin@e2e.test');
  await type(named('username'), 'admin');
  await sleep(200);
  await next();

  // Review, then Install.
  await sleep(300);
  await shot('review');
  out.headings.push(heading());
  const install = await waitFor('the Install button', () => button(document, 'Install'));
  install.click();
  const end = () =>
    document.querySelector('[data-testid=install-success], [data-testid=run-failure], [data-testid=phase-error]');
  const last = await waitFor('the end of the run', end, @RUN_MS@);
  await sleep(500);
  out.end = last.dataset.testid;
  out.endText = last.textContent;
  await shot('end');
  await bridge.invoke('qv_probe_report', out);
})().catch((e) => window.__QV_BRIDGE__.invoke('qv_probe_report', { fatal: String(e) }));
