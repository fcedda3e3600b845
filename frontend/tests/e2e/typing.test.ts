// Typing while the page is slow. Every text field of the wizard (password fields included) is
// emptied and given its text one key at a time at a fixed pace, as a person or `xdotool type`
// gives it: the next key goes out whether or not the page has handled the last one, so on a
// slowed page the keys queue up. Chromium runs the page's main thread RATE times slower
// (DevTools' CPU throttling) while keys are typed. Each field must hold its whole text once the
// page has handled every key and still after the next frame, the fields must show it again when
// their step is opened anew (drawn from the wizard's answers), and the configuration the back
// end receives must carry it.
//
// QV_TYPING_RATE and QV_TYPING_PACE_MS change the slow-down (12) and the pace (40 ms);
// QV_TYPING_FIGURES=1 prints, per field, the time from each key's input event to the next
// frame and how long after its last key the page had handled them all.
import type { CDPSession, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, openPage, ready, startBrowser, typeInOneTask, type Harness } from "./harness";
import type { AnswerScript } from "./stub-bridge";

const RATE = Number(process.env.QV_TYPING_RATE ?? 12);
const PACE_MS = Number(process.env.QV_TYPING_PACE_MS ?? 40);
const FIGURES = process.env.QV_TYPING_FIGURES === "1";

let h: Harness;
beforeAll(async () => {
  // The page's own clock: frames and performance.now() are measured, and no test time is moved.
  h = await startBrowser({ clock: false });
});
afterAll(async () => h?.close());

interface Field {
  name: string;
  text: string;
  input?: (page: Page) => Locator;
}

const byName = (page: Page, f: Field) => (f.input ? f.input(page) : page.locator(`input[name="${f.name}"]`));
const row = (i: number) => (page: Page) => page.getByTestId("vm-row").locator("input").nth(i);
const MACHINES = ["10.20.30.41", "10.20.30.42", "10.20.30.43", "10.20.31.51", "10.20.31.52"];

const INFRASTRUCTURE: Field[] = [
  { name: "ssh_user", text: "ubuntu-operator" },
  { name: "private key path", text: "~/.ssh/id_quorvane", input: (p) => p.getByLabel("Private key path") },
  { name: "sshPrivateKeyPassword", text: "open sesame 42!" },
  { name: "ssh_port", text: "2222" },
  ...MACHINES.map((text, i) => ({ name: `machine ${i + 1}`, text, input: row(i) })),
];

const CONFIGURATION: Field[] = [
  { name: "domain", text: "qv.example.org" },
  { name: "noticeEmail", text: "certs@example.org" },
  { name: "smtpHost", text: "smtp.example.org" },
  { name: "smtpPort", text: "2525" },
  { name: "smtpUsername", text: "mailer-bot" },
  { name: "smtpPassword", text: "m41l p@ss word" },
  { name: "smtpFrom", text: "noreply@example.org" },
  { name: "smtpFromName", text: "Quorvane Mail" },
  { name: "firstName", text: "Ada" },
  { name: "lastName", text: "Lovelace" },
  { name: "adminEmail", text: "ada@example.org" },
  { name: "username", text: "ada.admin" },
];

const DNS: Record<string, Field[]> = {
  cloudflare: [{ name: "cloudflareApiToken", text: "cf-token-7Hq2" }],
  route53: [
    { name: "route53AccessKeyId", text: "AKIAEXAMPLE42" },
    { name: "route53SecretAccessKey", text: "r53/secret+key" },
    { name: "route53Region", text: "eu-central-1" },
    { name: "route53HostedZoneId", text: "Z0123EXAMPLE" },
  ],
  digitalocean: [{ name: "digitaloceanApiToken", text: "dop_v1_abc123" }],
  hetzner: [{ name: "hetznerApiKey", text: "hz-key-98765" }],
  rfc2136: [
    { name: "rfc2136Nameserver", text: "ns1.example.org:53" },
    { name: "rfc2136TsigKeyName", text: "acme-key." },
    { name: "rfc2136TsigAlgorithm", text: "hmac-sha512" },
    { name: "rfc2136TsigSecret", text: "tsig==secret" },
  ],
};

const UPLOAD: Field[] = [
  { name: "certificate file", text: "/etc/qv/fullchain.pem", input: (p) => p.getByLabel("Fullchain certificate file") },
  { name: "key file", text: "/etc/qv/privkey.pem", input: (p) => p.getByLabel("Private key file") },
];

const probeOk = { status: "success", resources: { cpu: 16, memory_mb: 65536, storage_mb: 512000, total_memory_mb: 65536, total_storage_mb: 512000 } };
const answers = (): AnswerScript => ({
  validate_ssh_private_key_path: { value: null },
  fetch_vm_cluster_resources: { value: Object.fromEntries(MACHINES.map((m) => [`${m}:2222`, probeOk])) },
  validate_deployment_domain: { value: null },
  validate_smtp_client_values: { value: null },
  validate_cert_manager_data: { value: null },
});

interface Figures {
  field: string;
  keys: number;
  medianMs: number;
  maxMs: number;
  drainMs: number;
}
const figures: Figures[] = [];

type Probe = { __qvKeyCosts: number[] };

/** Records, for every input event, the time from its listener to the next frame. */
async function watchFrames(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as Probe;
    w.__qvKeyCosts = [];
    window.addEventListener(
      "input",
      () => {
        const start = performance.now();
        requestAnimationFrame(() => w.__qvKeyCosts.push(performance.now() - start));
      },
      true,
    );
  });
}

/**
 * Sends the text's keys at the pace, not waiting for the page, and waits until the page has
 * handled all of them (DevTools answers a key once the page has). Gives the time from the last
 * key sent to the last key handled.
 */
async function typeAtPace(cdp: CDPSession, text: string): Promise<number> {
  const handled: Promise<unknown>[] = [];
  for (const key of text) {
    if (handled.length > 0) await new Promise((r) => setTimeout(r, PACE_MS));
    handled.push(cdp.send("Input.dispatchKeyEvent", { type: "keyDown", key, text: key, unmodifiedText: key }));
    handled.push(cdp.send("Input.dispatchKeyEvent", { type: "keyUp", key }));
  }
  const lastSent = performance.now();
  await Promise.all(handled);
  return performance.now() - lastSent;
}

/** Types every field slowed down; each must hold its text once its keys are handled and after the next frames. */
async function typeFields(page: Page, cdp: CDPSession, fields: Field[]) {
  const seen: Record<string, [string, string]> = {};
  for (const f of fields) {
    const input = byName(page, f);
    // Emptied and focused; the frames of that change are not the keys'.
    await input.fill("");
    await input.evaluate(
      () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(void ((window as unknown as Probe).__qvKeyCosts = []))))),
    );
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: RATE });
    const drainMs = await typeAtPace(cdp, f.text);
    const [handled, later, costs] = await input.evaluate((el: HTMLInputElement) => {
      const now = el.value;
      return new Promise<[string, string, number[]]>((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => done([now, el.value, (window as unknown as Probe).__qvKeyCosts]))),
      );
    });
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    seen[f.name] = [handled, later];
    const sorted = [...costs].sort((a, b) => a - b);
    figures.push({ field: f.name, keys: costs.length, medianMs: sorted[Math.floor(sorted.length / 2)] ?? 0, maxMs: sorted.at(-1) ?? 0, drainMs });
  }
  expect(seen).toEqual(Object.fromEntries(fields.map((f) => [f.name, [f.text, f.text]])));
}

async function values(page: Page, fields: Field[]) {
  const out: Record<string, string> = {};
  for (const f of fields) out[f.name] = await byName(page, f).inputValue();
  return out;
}
const texts = (fields: Field[]) => Object.fromEntries(fields.map((f) => [f.name, f.text]));

const next = (page: Page) => page.getByTestId("next").click();
const back = (page: Page) => page.getByRole("button", { name: "Back" }).click();
const title = (page: Page, text: string) => page.locator("h1", { hasText: text }).waitFor();

async function eachProvider(page: Page, visit: (fields: Field[]) => Promise<void>) {
  await page.getByLabel("Automatic with DNS provider").check();
  for (const [provider, fields] of Object.entries(DNS)) {
    await page.locator("select[name=dnsProvider]").selectOption(provider);
    await visit(fields);
  }
}

// A minute on a busy machine at the default pace; room for a loaded 2-core one and for slower paces.
const keys = [...INFRASTRUCTURE, ...CONFIGURATION, ...Object.values(DNS).flat(), ...UPLOAD].reduce((n, f) => n + f.text.length, 0);
const timeout = Math.max(300000, 4 * keys * PACE_MS);

describe(`typing into a page slowed ${RATE} times, a key every ${PACE_MS} ms`, () => {
  it(
    "every text field keeps every key, and the answers sent carry the whole texts",
    async () => {
      const page = await openPage(h, { answers: answers() });
      page.setDefaultTimeout(30000);
      const cdp = await page.context().newCDPSession(page);
      await ready(page);
      await watchFrames(page);
      await page.locator("input[name=termsAccepted]").check();
      await next(page);
      await title(page, "Select Apps");
      await next(page);

      await title(page, "Infrastructure");
      await typeFields(page, cdp, INFRASTRUCTURE);
      await next(page);

      await title(page, "Configuration");
      await typeFields(page, cdp, CONFIGURATION);
      await eachProvider(page, (fields) => typeFields(page, cdp, fields));
      await page.getByLabel("Upload existing certificate").check();
      await typeFields(page, cdp, UPLOAD);
      await next(page);

      await title(page, "Review & Install");
      await page.getByRole("button", { name: "Download Config" }).click();
      const [download] = await calls(page, "download_config");
      const config = download!.args.config as Record<string, any>;
      const node = (hostname: string) => ({ hostname, ssh_port: 2222, ssh_user: "ubuntu-operator" });
      expect(config.settings).toEqual({
        name: "",
        env: "",
        global: { hostname: "qv.example.org" },
        ssh: { user: "ubuntu-operator", public_key: { path: "" }, private_key: { path: "~/.ssh/id_quorvane" }, private_key_password: "open sesame 42!" },
      });
      expect(config.infrastructure.kuberenetes_cluster).toEqual({
        control_plane_nodes: MACHINES.slice(0, 3).map(node),
        worker_nodes: MACHINES.slice(3).map(node),
      });
      expect(config.platform_core).toEqual({
        smtpClient: { host: "smtp.example.org", port: 2525, from: "noreply@example.org", username: "mailer-bot", password: "m41l p@ss word", useSsl: false },
        admin_user: { username: "ada.admin", first_name: "Ada", last_name: "Lovelace", email: "ada@example.org" },
      });
      expect(config.cert_manager).toEqual({ type: "manual", cert_path: "/etc/qv/fullchain.pem", key_path: "/etc/qv/privkey.pem" });

      // Each step drawn anew from the wizard's answers shows every text, also the ones the
      // configuration does not carry (the sender name, the other DNS providers' fields).
      await back(page);
      await title(page, "Configuration");
      expect(await values(page, [...CONFIGURATION, ...UPLOAD])).toEqual(texts([...CONFIGURATION, ...UPLOAD]));
      await eachProvider(page, async (fields) => expect(await values(page, fields)).toEqual(texts(fields)));
      await back(page);
      await title(page, "Infrastructure");
      expect(await values(page, INFRASTRUCTURE)).toEqual(texts(INFRASTRUCTURE));
      await page.close();

      if (FIGURES) {
        const f = (n: number) => n.toFixed(1).padStart(7);
        console.log(`rate ${RATE}, a key every ${PACE_MS} ms: field, keys, input event to next frame median and max (ms), handled after the last key (ms)`);
        for (const r of figures) console.log(`${r.field.padEnd(24)} ${String(r.keys).padStart(3)} ${f(r.medianMs)} ${f(r.maxMs)} ${f(r.drainMs)}`);
      }
    },
    timeout,
  );
});

// A field hands its text to the wizard once the typing pauses; an action that reads or replaces
// the answers takes what is still in a field first. Here the keys and the action come from the
// page's own script in one task, so the field keeps the focus and gets neither a blur nor a
// pause: only that hand-over can bring the text to the action.
describe("text still in a field when an action comes", () => {
  const typeThenClick = (input: Locator, text: string, target: Locator) => typeInOneTask(input, text, { click: target });
  const cp = (page: Page) => page.getByTestId("section-control_plane_nodes");
  async function toInfrastructure(page: Page) {
    await ready(page);
    await page.locator("input[name=termsAccepted]").check();
    await next(page);
    await title(page, "Select Apps");
    await next(page);
    await title(page, "Infrastructure");
    await page.locator("input[name=ssh_user]").fill("ubuntu");
    await page.getByLabel("Private key path").fill("~/.ssh/id_ed25519");
    for (let i = 0; i < MACHINES.length; i++) await row(i)(page).fill(MACHINES[i]!);
  }

  it("Validate checks the whole address being typed", async () => {
    const page = await openPage(h, { answers: answers() });
    await toInfrastructure(page);
    await typeThenClick(row(0)(page), "10.20.30.49", cp(page).getByRole("button", { name: "Validate" }));
    await expect.poll(async () => (await calls(page, "fetch_vm_cluster_resources")).length).toBe(1);
    const [request] = await calls(page, "fetch_vm_cluster_resources");
    const params = request!.args.params as { vm_nodes: { hostname: string }[] };
    expect(params.vm_nodes.map((n) => n.hostname)).toEqual(["10.20.30.49", MACHINES[1], MACHINES[2]]);
    await page.close();
  });

  it("Next, Back and the sidebar store the text being typed", async () => {
    const page = await openPage(h, {
      answers: { ...answers(), fetch_vm_cluster_resources: { value: Object.fromEntries(MACHINES.map((m) => [`${m}:22`, probeOk])) } },
    });
    await toInfrastructure(page);
    // Next: the step's check has the whole path, and so have the stored answers.
    await typeThenClick(page.getByLabel("Private key path"), "~/.ssh/id_typed_now", page.getByTestId("next"));
    await title(page, "Configuration");
    const [keyCheck] = (await calls(page, "validate_ssh_private_key_path")).slice(-1);
    expect(keyCheck!.args).toEqual({ path: "~/.ssh/id_typed_now" });
    // Back: the domain typed on Configuration is there when the step comes back.
    await typeThenClick(page.locator("input[name=domain]"), "typed.example.org", page.getByRole("button", { name: "Back" }));
    await title(page, "Infrastructure");
    expect(await page.getByLabel("Private key path").inputValue()).toBe("~/.ssh/id_typed_now");
    await next(page);
    await title(page, "Configuration");
    expect(await page.locator("input[name=domain]").inputValue()).toBe("typed.example.org");
    // The sidebar: the user name typed is there when its step comes back.
    await typeThenClick(page.locator("input[name=username]"), "typed.admin", page.locator(".qv-sidebar").getByText("Infrastructure"));
    await title(page, "Infrastructure");
    await next(page);
    await title(page, "Configuration");
    expect(await page.locator("input[name=username]").inputValue()).toBe("typed.admin");
    await page.close();
  });

  it("what derives from a field follows once the typing pauses; a change from elsewhere replaces the text", async () => {
    const page = await openPage(h, { answers: { ...answers(), "plugin:dialog|open": { value: "/picked/id_rsa" } } });
    await toInfrastructure(page);
    const port = page.locator("input[name=ssh_port]");
    await port.focus();
    await page.keyboard.type("70000");
    await page.getByText("Enter a port number from 1 to 65535").waitFor();
    expect(await port.evaluate((el) => el === document.activeElement)).toBe(true);
    const path = page.getByLabel("Private key path");
    await path.fill("");
    await path.focus();
    await page.keyboard.type("~/.ssh/half");
    await page.getByRole("button", { name: "Browse" }).click();
    await expect.poll(() => path.inputValue()).toBe("/picked/id_rsa");
    await page.close();
  });
});
