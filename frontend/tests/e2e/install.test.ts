// The install page against the stub bridge: the test plays the back end's progress events and
// settles the `install` command when it wants. With QV_SCREENSHOT_DIR set it leaves pictures of
// the running, failed and finished page, light and dark.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from "vitest";
import en from "../../src/i18n/en/translations";
import ar from "../../src/i18n/locales/translations/ar";
import { CORE, DATA } from "./fixtures";
import { calls, openPage, ready, startBrowser, toReviewWithSampleAnswers, type Harness } from "./harness";
import type { AnswerScript } from "./stub-bridge";

const dir = process.env.QV_SCREENSHOT_DIR;
let h: Harness;
beforeAll(async () => {
  if (dir) mkdirSync(dir, { recursive: true });
  h = await startBrowser();
});
afterAll(async () => h?.close());

const machines = ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.0.1.2"];
const good = { status: "success", resources: { cpu: 16, memory_mb: 60000, storage_mb: 400000, total_memory_mb: 65536, total_storage_mb: 512000 } };
const stepAnswers: AnswerScript = {
  validate_ssh_private_key_path: { value: null },
  fetch_vm_cluster_resources: { value: Object.fromEntries(machines.map((m) => [`${m}:22`, good])) },
  validate_deployment_domain: { value: null },
  validate_smtp_client_values: { value: null },
  validate_cert_manager_data: { value: null },
  get_installed_modules: { value: [CORE] },
  install: { hold: true },
  send_telemetry: { value: null },
};

interface Options {
  telemetry?: boolean;
  scheme?: "light" | "dark";
  answers?: AnswerScript;
  domain?: string;
  email?: string;
}

/** Opens the wizard and fills every step up to Review. */
async function toReview(o: Options = {}): Promise<Page> {
  const page = await openPage(h, { colorScheme: o.scheme, answers: { ...stepAnswers, ...(o.answers ?? {}) } });
  const next = () => page.getByTestId("next").click();
  const title = (text: string) => page.locator("h1", { hasText: text }).waitFor();
  await ready(page);
  await page.locator("input[name=termsAccepted]").check();
  if (o.telemetry !== false) await page.locator("input[name=telemetryEnabled]").check();
  await next();
  await title("Select Apps");
  await page.getByRole("button", { name: "Data Platform" }).click();
  await next();
  await title("Infrastructure");
  await page.locator("input[name=ssh_user]").fill("ubuntu");
  await page.getByLabel("Private key path").fill("~/.ssh/id_ed25519");
  const rows = page.getByTestId("vm-row").locator("input");
  for (let i = 0; i < machines.length; i++) await rows.nth(i).fill(machines[i]!);
  await page.getByTestId("section-control_plane_nodes").getByRole("button", { name: "Validate" }).click();
  await page.getByTestId("section-worker_nodes").getByRole("button", { name: "Validate" }).click();
  await page.getByText("Connected: 2/2").waitFor();
  await next();
  await title("Configuration");
  if (o.domain !== "") await page.locator("input[name=domain]").fill(o.domain ?? "platform.example.com");
  await page.locator("input[name=noticeEmail]").fill("certs@example.com");
  await page.getByLabel("Automatic with public domain check").check();
  await page.getByTestId("http-card").getByRole("button", { name: "Validate" }).click();
  await page.getByRole("status", { name: "Certificate setup verified" }).waitFor();
  await page.locator("input[name=smtpHost]").fill("smtp.example.com");
  await page.locator("input[name=smtpFrom]").fill("no-reply@example.com");
  await page.locator("input[name=firstName]").fill("Ada");
  await page.locator("input[name=lastName]").fill("Lovelace");
  if (o.email !== "") await page.locator("input[name=adminEmail]").fill(o.email ?? "ada@example.com");
  await page.locator("input[name=username]").fill("ada");
  await next();
  await title("Review & Install");
  return page;
}

const pressInstall = (page: Page) => page.getByRole("main").getByRole("button", { name: "Install", exact: true }).click();
const emit = (page: Page, payload: Record<string, unknown>) => page.evaluate((p) => (window as any).__qvEmit("install-progress", p), payload);
const settle = (page: Page, outcome: { value?: unknown; error?: unknown }) => page.evaluate((o) => (window as any).__qvSettle("install", o), outcome);
const held = (page: Page) => page.evaluate(() => (window as any).__qvHeld("install") as number);
const listeners = (page: Page) => page.evaluate(() => (window as any).__qvListeners("install-progress") as number);
const telemetry = async (page: Page) => (await calls(page, "send_telemetry")).map((c) => c.args.event);
const meta = (page: Page) => page.getByTestId("install-meta").textContent();
const heading = (page: Page) => page.locator("h1").textContent();
const bar = (page: Page) => page.getByRole("progressbar");
const sidebar = (page: Page, name: string) => page.getByRole("navigation").getByRole("button", { name, exact: true });
const phase = (page: Page, id: string) => page.getByTestId(`phase-${id}`);
/** Moves the page clock to `ms` and runs the page's once-a-second tick that shows it. */
async function clockTo(page: Page, ms: number) {
  await page.clock.setFixedTime(ms);
  await page.clock.runFor(1000);
}

const T0 = Date.UTC(2026, 11, 15, 9, 0, 0);

const TEXTS = { en, ar } as const;
type Locale = keyof typeof TEXTS;
/** A sidebar entry by its place (0 Welcome … 5 Install), in any language: a button when it can be opened. */
const entry = (page: Page, index: number) => page.getByRole("navigation").locator(".omk-stepper__item").nth(index);

/**
 * Where the last two letters of `text` stand, left to right, in the first element of `selector`:
 * in a text laid out in its own order the last one (a quote, a colon, a bracket) follows the other.
 */
function letterEnds(page: Page, selector: string, text: string) {
  return page
    .locator(selector)
    .first()
    .evaluate((el, text) => {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.textContent!.indexOf(text);
        if (at < 0) continue;
        const x = (i: number) => {
          const r = document.createRange();
          r.setStart(node!, i);
          r.setEnd(node!, i + 1);
          return r.getBoundingClientRect().left;
        };
        return { before: x(at + text.length - 2), last: x(at + text.length - 1) };
      }
      return null;
    }, text);
}

/** Opens the wizard in `locale`, fills it with the sample answers and presses Install on Review. */
async function startFilledRun(locale: Locale): Promise<Page> {
  const page = await openPage(h, { storage: locale === "ar" ? { "installer.locale": "ar" } : undefined, answers: stepAnswers });
  await toReviewWithSampleAnswers(page);
  await page.locator(".qv-footer__end .omk-button--primary").click();
  await expect.poll(() => held(page)).toBe(1);
  return page;
}

async function scriptedRun(scheme: "light" | "dark") {
  const page = await toReview({ scheme });
  // The review's processor figures are the exact ones the cards and the summary show.
  const rows = await page.getByTestId("apps-table").locator("tr").allTextContents();
  expect(rows.slice(1)).toEqual([
    "Platform Core2026.10.14 cores8 GB50 GB",
    "Data Platform2026.10.14.5 cores10.5 GB107 GB",
    "Total Required8.5 cores18.5 GB157 GB",
  ]);
  const shot = async (name: string) => {
    if (dir) await page.screenshot({ path: join(dir, `install-${name}-${scheme}.png`) });
  };
  await page.clock.setFixedTime(T0);
  await pressInstall(page);
  await page.getByTestId("install-page").waitFor();

  // Before the first event.
  expect(await heading(page)).toBe("Installing platform");
  expect(await meta(page)).toBe("Preparing installation…");
  expect(await bar(page).getAttribute("aria-valuenow")).toBe("0");
  expect(await page.getByTestId("phase-list").locator("li").count()).toBe(0);
  await shot("preparing");

  // Subscribed first, then exactly one install with the configuration of the wizard.
  await expect.poll(() => held(page)).toBe(1);
  const order = (await calls(page))
    .filter((c) => (c.cmd === "plugin:event|listen" && c.args.event === "install-progress") || c.cmd === "install")
    .map((c) => c.cmd);
  expect(order).toEqual(["plugin:event|listen", "install"]);
  const [sent] = await calls(page, "install");
  expect((sent!.args.config as any).settings.global).toEqual({ hostname: "platform.example.com" });
  expect((sent!.args.config as any).products.bundles_to_install).toContain(DATA);

  await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "pending", weight: 600 });
  await emit(page, { id: "kubeconfig", name: "Kubeconfig", status: "pending", weight: 60 });
  await emit(page, { id: CORE, name: "Platform Core", status: "pending", weight: 120 });
  await emit(page, { id: DATA, name: "Data Platform", status: "pending", weight: 180 });
  await emit(page, { id: "k8s", name: "ignored", status: "pending", weight: 1 });
  await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "started", weight: 600 });
  await clockTo(page, T0 + 125_000);
  expect(await meta(page)).toBe("Step 1 of 4 · 2m 5s elapsed · ~13m 55s remaining");
  expect(await phase(page, "k8s").getAttribute("data-status")).toBe("active");
  expect(await phase(page, "k8s").textContent()).toContain("2:05");
  expect(await phase(page, "kubeconfig").getAttribute("data-status")).toBe("pending");
  await shot("running");

  await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "completed", weight: 600 });
  await emit(page, { id: "kubeconfig", name: "Kubeconfig", status: "started", weight: 60 });
  await emit(page, { id: "kubeconfig", name: "Kubeconfig", status: "completed", weight: 60 });
  await emit(page, { id: CORE, name: "Platform Core", status: "started", weight: 120 });
  await page.locator("h1", { hasText: "Updating Platform Core" }).waitFor();
  await emit(page, { id: CORE, name: "Platform Core", status: "completed", weight: 120 });
  await emit(page, { id: DATA, name: "Data Platform", status: "started", weight: 180 });
  await page.locator("h1", { hasText: "Installing Data Platform" }).waitFor();
  expect(await bar(page).getAttribute("aria-valuenow")).toBe("81"); // 780 of 960 seconds
  await clockTo(page, T0 + 200_000);

  // The failure: message, the rest of the detail, the guide, Retry; no remaining time.
  await emit(page, {
    id: DATA,
    name: "Data Platform",
    status: "failed",
    weight: 180,
    error: "product install: helm upgrade of 'data-platform' failed",
    detail: "product install: helm upgrade of 'data-platform' failed\n\nCaused by:\n    context deadline exceeded",
  });
  await page.getByTestId("phase-error").waitFor();
  const row = phase(page, DATA);
  expect(await row.getAttribute("data-status")).toBe("error");
  expect(await row.getByRole("alert").textContent()).toBe("product install: helm upgrade of 'data-platform' failed");
  expect(await row.locator("pre").textContent()).toBe("Caused by:\n    context deadline exceeded");
  const guide = row.getByRole("link", { name: "troubleshooting guide" });
  expect(await guide.getAttribute("href")).toBe("https://docs.quorvane.com/documentation/en/knowledge-base/installer");
  expect(await guide.getAttribute("target")).toBe("_blank");
  expect(await row.textContent()).toContain("See the troubleshooting guide for how to collect logs.");
  expect(await meta(page)).toBe("Step 4 of 4 · 3m 20s elapsed");
  expect(await heading(page)).toBe("Installation failed");
  expect(await page.locator(".omk-progress--error").count()).toBe(1);
  await expect.poll(() => telemetry(page)).toEqual(["failed"]);
  await shot("failed");
  // The clock stops with the run: a minute later the failure still reads 3m 20s.
  await clockTo(page, T0 + 260_000);
  expect(await meta(page)).toBe("Step 4 of 4 · 3m 20s elapsed");

  // Retry: the same configuration again; the button waits for the answer and refuses a second press.
  await page.getByTestId("retry").click();
  // The page shows that the run starts again until the new run's first event.
  expect(await meta(page)).toBe("Starting the installation again…");
  await page.locator("[data-testid=retry][aria-busy=true]").waitFor();
  expect(await page.getByTestId("retry").isDisabled()).toBe(true);
  await page.getByTestId("retry").click({ force: true });
  const installs = await calls(page, "install");
  expect(installs).toHaveLength(2);
  expect(installs[1]!.args).toEqual(installs[0]!.args);
  expect(await page.getByTestId("phase-error").count()).toBe(0);

  await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "completed", weight: 600 });
  await emit(page, { id: DATA, name: "Data Platform", status: "started", weight: 180 });
  await page.locator(`[data-testid=phase-${DATA}][data-status=active]`).waitFor();
  // The retried run has times of its own: the phase counts from its new start, and a phase the
  // run skipped says so instead of a duration.
  expect(await phase(page, DATA).textContent()).toContain("0:00");
  expect(await phase(page, "k8s").textContent()).toContain("Skipped");
  await emit(page, { id: DATA, name: "Data Platform", status: "completed", weight: 180 });
  expect(await held(page)).toBe(2);
  await settle(page, { error: "product install: helm upgrade of 'data-platform' failed" }); // the first send's late answer
  await settle(page, { value: null });

  // The success view, and the platform opens in the desktop's browser.
  const success = page.getByTestId("install-success");
  await success.waitFor();
  expect(await page.locator("h1").textContent()).toBe("Installation complete");
  expect(await success.textContent()).toContain("To finish setup, open the activation link sent to ada@example.com and set your password.");
  const links = success.getByRole("link", { name: "platform.example.com" });
  expect(await links.count()).toBe(2);
  expect(await links.first().getAttribute("href")).toBe("https://platform.example.com/");
  expect(await success.textContent()).toContain("You'll sign in here: platform.example.com");
  await shot("success");
  const before = page.url();
  await links.first().click();
  expect((await calls(page, "plugin:opener|open_url")).map((c) => c.args.url)).toEqual(["https://platform.example.com/"]);
  expect(page.url()).toBe(before);
  await expect.poll(() => telemetry(page)).toEqual(["failed", "complete"]);
  // The wizard marked the Install step completed and stayed on it.
  expect(await page.locator(".omk-stepper__item--current").getAttribute("data-state")).toBe("done");
  await page.close();
}

describe("install page", () => {
  it("a scripted run: pending, started, completed, a failure with its detail, Retry, success", async () => {
    await scriptedRun("light");
  });

  it.skipIf(!dir)("the same run in dark", async () => {
    await scriptedRun("dark");
  });

  for (const scheme of ["light", "dark"] as const) {
    it(`an install that rejects without any failed event shows its error and offers Retry (${scheme})`, async () => {
      const page = await toReview({ telemetry: false, scheme });
      await pressInstall(page);
      await expect.poll(() => held(page)).toBe(1);
      await emit(page, { id: "vm", name: "Virtual machines", status: "pending", weight: 0 });
      await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "pending", weight: 0 });
      await settle(page, { error: "state store: Failed to write meta file '/home/op/.vantel-installer/meta.yaml'" });
      const failure = page.getByTestId("run-failure");
      await failure.waitFor();
      expect(await failure.getByRole("alert").textContent()).toBe("state store: Failed to write meta file '/home/op/.vantel-installer/meta.yaml'");
      expect(await failure.getByRole("link", { name: "troubleshooting guide" }).count()).toBe(1);
      expect(await page.locator(".omk-progress--error").count()).toBe(1);
      expect(await meta(page)).toBe("Step 1 of 2 · 0s elapsed");
      expect(await heading(page)).toBe("Installation failed");
      if (dir) await page.screenshot({ path: join(dir, `install-rejected-${scheme}.png`) });

      await page.getByTestId("retry").click();
      expect(await calls(page, "install")).toHaveLength(2);
      await failure.waitFor({ state: "detached" });
      await settle(page, { value: null });
      await page.getByTestId("install-success").waitFor();
      // Opted out: nothing reported at all.
      expect(await calls(page, "send_telemetry")).toEqual([]);
      await page.close();
    });
  }

  it("mounting the finished Install step again sends no install and reports nothing; Install on Review starts afresh", async () => {
    const page = await toReview();
    await pressInstall(page);
    await page.getByTestId("install-page").waitFor();
    await expect.poll(() => held(page)).toBe(1);
    await settle(page, { value: null });
    await page.getByTestId("install-success").waitFor();
    await expect.poll(() => telemetry(page)).toEqual(["complete"]);

    await sidebar(page, "Review").click();
    await page.locator("h1", { hasText: "Review & Install" }).waitFor();
    await expect.poll(() => telemetry(page)).toEqual(["complete"]); // no canceled after success
    await sidebar(page, "Install").click();
    await page.getByTestId("install-success").waitFor();
    await page.clock.runFor(200);
    expect(await calls(page, "install")).toHaveLength(1);
    await expect.poll(() => telemetry(page)).toEqual(["complete"]);

    await sidebar(page, "Review").click();
    await pressInstall(page);
    await page.getByTestId("install-page").waitFor();
    await expect.poll(async () => (await calls(page, "install")).length).toBe(2);
    expect(await meta(page)).toBe("Preparing installation…");
    await page.close();
  });

  it("leaving during a run cancels once; a page hidden during the run cancels, then reports the completion", async () => {
    const page = await toReview();
    await pressInstall(page);
    await expect.poll(() => held(page)).toBe(1);
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "started", weight: 600 });
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "failed", error: "Kubernetes provisioning: exit 2" });
    await page.getByTestId("phase-error").waitFor();
    await sidebar(page, "Review").click();
    await page.locator("h1", { hasText: "Review & Install" }).waitFor();
    await expect.poll(() => telemetry(page)).toEqual(["failed", "canceled"]);
    expect(await listeners(page)).toBe(0);

    await pressInstall(page);
    await page.getByTestId("install-page").waitFor();
    await expect.poll(() => held(page)).toBe(2);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
    await expect.poll(() => telemetry(page)).toEqual(["failed", "canceled", "canceled"]);
    await settle(page, { error: "Kubernetes provisioning: exit 2" }); // the first page's answer: ignored
    await settle(page, { value: null });
    await page.getByTestId("install-success").waitFor();
    await expect.poll(() => telemetry(page)).toEqual(["failed", "canceled", "canceled", "complete"]);
    await page.close();
  });

  it("a page left before its subscription is in place unsubscribes and sends nothing; the next mount sends once", async () => {
    const page = await toReview({ telemetry: false, answers: { "plugin:event|listen": { value: null, delayMs: 400 } } });
    const subscriptions = async () => (await calls(page, "plugin:event|listen")).filter((c) => c.args.event === "install-progress").length;
    // The page's time stands still from here, so that the subscription answers when the test
    // moves the clock and not when the machine happens to have run 400 ms. (The clock is the
    // context's: it flows again for the pages after this one, also when this test fails.)
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    onTestFinished(() => h.context.clock.resume());
    await pressInstall(page);
    await page.getByTestId("install-page").waitFor();
    await expect.poll(async () => (await page.clock.runFor(20), subscriptions()), { timeout: 60_000 }).toBe(1);
    await sidebar(page, "Review").click();
    await page.locator("h1", { hasText: "Review & Install" }).waitFor();
    expect(await page.getByTestId("install-page").count()).toBe(0);
    await page.clock.runFor(600); // the subscription (400 ms) answers after the page was left
    await expect.poll(async () => (await calls(page, "plugin:event|unlisten")).length, { timeout: 60_000 }).toBe(1);
    expect(await calls(page, "install")).toHaveLength(0);
    expect(await listeners(page)).toBe(0);

    await pressInstall(page);
    await page.getByTestId("install-page").waitFor();
    await expect.poll(async () => (await page.clock.runFor(100), (await calls(page, "install")).length), { timeout: 60_000 }).toBe(1);
    expect(await subscriptions()).toBe(2);
    expect(await listeners(page)).toBe(1);
    await page.clock.runFor(300);
    expect(await calls(page, "install")).toHaveLength(1);
    await page.close();
  });

  it("a retried run keeps its own times: the running step, the elapsed time and a skipped step", async () => {
    const page = await toReview({ telemetry: false });
    await page.clock.setFixedTime(T0);
    await pressInstall(page);
    await expect.poll(() => held(page)).toBe(1);
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "pending", weight: 600 });
    await emit(page, { id: DATA, name: "Data Platform", status: "pending", weight: 180 });
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "started", weight: 600 });
    await clockTo(page, T0 + 14_000);
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "completed", weight: 600 });
    await emit(page, { id: DATA, name: "Data Platform", status: "started", weight: 180 });
    await clockTo(page, T0 + 40_000);
    await emit(page, { id: DATA, name: "Data Platform", status: "failed", error: "helm failed" });
    await settle(page, { error: "helm failed" });
    await page.getByTestId("phase-error").waitFor();
    expect(await phase(page, "k8s").textContent()).toContain("0:14");
    expect(await meta(page)).toBe("Step 2 of 2 · 40s elapsed");

    await clockTo(page, T0 + 100_000);
    await page.getByTestId("retry").click();
    // The new run skips the completed step (reported completed without a start) and runs the
    // failed one again.
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "pending", weight: 600 });
    await emit(page, { id: DATA, name: "Data Platform", status: "pending", weight: 180 });
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "completed", weight: 600 });
    await emit(page, { id: DATA, name: "Data Platform", status: "started", weight: 180 });
    await clockTo(page, T0 + 105_000);
    expect(await phase(page, DATA).getAttribute("data-status")).toBe("active");
    expect(await phase(page, DATA).locator(".qv-phase__duration").textContent()).toBe("0:05");
    expect(await phase(page, "k8s").locator(".qv-phase__duration").textContent()).toBe("Skipped");
    expect(await meta(page)).toBe("Step 2 of 2 · 5s elapsed · ~2m 55s remaining");
    await clockTo(page, T0 + 130_000);
    expect(await phase(page, "k8s").locator(".qv-phase__duration").textContent()).toBe("Skipped");
    expect(await phase(page, DATA).locator(".qv-phase__duration").textContent()).toBe("0:30");
    await page.close();
  });

  it("while an install runs, every other step says so, Install shows that run and starts no other", async () => {
    const page = await toReview({ telemetry: false });
    const banner = page.getByTestId("install-running");
    expect(await banner.count()).toBe(0);
    await pressInstall(page);
    await expect.poll(() => held(page)).toBe(1);
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "pending", weight: 600 });
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "started", weight: 600 });
    await phase(page, "k8s").waitFor();

    // Away from the run: the step says that one runs and that changes wait for the next run.
    await sidebar(page, "Configuration").click();
    await page.locator("h1", { hasText: "Configuration" }).waitFor();
    expect(await banner.textContent()).toBe("An installation is running. Changes you make now apply to the next run.");
    await page.locator("input[name=domain]").fill("other.example.com");
    // The run goes on while the page is elsewhere.
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "completed", weight: 600 });
    await emit(page, { id: "kubeconfig", name: "Kubeconfig", status: "started", weight: 60 });

    // The step list leads back to the run.
    await sidebar(page, "Install").click();
    await page.getByTestId("install-page").waitFor();
    expect(await banner.count()).toBe(0);
    expect(await phase(page, "k8s").getAttribute("data-status")).toBe("done");
    expect(await phase(page, "kubeconfig").getAttribute("data-status")).toBe("active");
    if (dir) await page.screenshot({ path: join(dir, "install-running-returned-en.png") });

    // Review's button shows the run instead of starting another one.
    await sidebar(page, "Review").click();
    await page.locator("h1", { hasText: "Review & Install" }).waitFor();
    expect(await banner.isVisible()).toBe(true);
    expect(await page.getByRole("main").getByRole("button", { name: "Install", exact: true }).count()).toBe(0);
    await page.getByRole("main").getByRole("button", { name: "Show installation", exact: true }).click();
    await page.getByTestId("install-page").waitFor();
    expect(await phase(page, "kubeconfig").getAttribute("data-status")).toBe("active");
    await page.clock.runFor(300);
    expect(await calls(page, "install")).toHaveLength(1);

    // The run fails: nothing runs any more, and Retry sends the run's own configuration, not
    // the domain changed meanwhile.
    await emit(page, { id: "kubeconfig", name: "Kubeconfig", status: "failed", error: "kubeconfig: no route" });
    await settle(page, { error: "kubeconfig: no route" });
    await page.getByTestId("phase-error").waitFor();
    await page.getByTestId("retry").click();
    const installs = await calls(page, "install");
    expect(installs).toHaveLength(2);
    expect((installs[1]!.args.config as any).settings.global).toEqual({ hostname: "platform.example.com" });
    await emit(page, { id: "kubeconfig", name: "Kubeconfig", status: "failed", error: "kubeconfig: no route" });
    await settle(page, { error: "kubeconfig: no route" });

    // With no run going, Review's Install starts the next run with the changed domain.
    await sidebar(page, "Review").click();
    expect(await banner.count()).toBe(0);
    await pressInstall(page);
    await expect.poll(async () => (await calls(page, "install")).length).toBe(3);
    expect(((await calls(page, "install"))[2]!.args.config as any).settings.global).toEqual({ hostname: "other.example.com" });
    await page.close();
  });

  it("closing the window while an install runs asks first; Keep running keeps it, Close closes it", async () => {
    const page = await toReview({ telemetry: false });
    const closeListeners = () => page.evaluate(() => (window as any).__qvListeners("close-requested") as number);
    await page.evaluate(() => {
      (window as any).__qvClosed = 0;
      window.close = () => void ((window as any).__qvClosed += 1);
    });
    // Without a run the page does not listen, so the shell closes the window at once.
    expect(await closeListeners()).toBe(0);
    await pressInstall(page);
    await expect.poll(() => held(page)).toBe(1);
    await expect.poll(closeListeners).toBe(1);
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "started", weight: 600 });
    const question = page.getByRole("dialog");
    for (const step of ["Install", "Configuration"]) {
      if (step !== "Install") await sidebar(page, step).click();
      await page.evaluate(() => (window as any).__qvEmit("close-requested", null));
      await question.waitFor();
      expect(await question.textContent()).toContain("An installation is running. Closing stops it; you can resume it later.");
      await question.getByRole("button", { name: "Keep running" }).click();
      await question.waitFor({ state: "detached" });
      expect(await page.evaluate(() => (window as any).__qvClosed)).toBe(0);
    }
    await page.evaluate(() => (window as any).__qvEmit("close-requested", null));
    if (dir) await page.screenshot({ path: join(dir, "close-question-en.png") });
    await question.getByRole("button", { name: "Close", exact: true }).click();
    expect(await page.evaluate(() => (window as any).__qvClosed)).toBe(1);
    // The run ends: the page stops listening, and closing closes again without a word.
    await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "failed", error: "exit 2" });
    await settle(page, { error: "exit 2" });
    await expect.poll(closeListeners).toBe(0);
    await page.close();
  });

  it("the close question's two buttons stand apart, in English and in Arabic", async () => {
    for (const locale of ["en", "ar"] as const) {
      const page = await startFilledRun(locale);
      await expect.poll(() => page.evaluate(() => (window as any).__qvListeners("close-requested") as number)).toBe(1);
      await page.evaluate(() => (window as any).__qvEmit("close-requested", null));
      const buttons = page.getByRole("dialog").locator(".omk-modal__footer button");
      await buttons.first().waitFor();
      const boxes = await buttons.evaluateAll((all) => all.map((b) => b.getBoundingClientRect()).map((r) => ({ left: r.left, right: r.right })));
      expect(boxes).toHaveLength(2);
      const [first, second] = [...boxes].sort((a, b) => a.left - b.left);
      expect(second!.left - first!.right, locale).toBeGreaterThanOrEqual(8);
      await page.close();
    }
  });

  it("after a restart with a run that stopped, Review says beside Install where the run resumes, and the notice goes once the run starts", async () => {
    const node = (hostname: string) => ({ hostname, ssh_port: 22, ssh_user: "ubuntu" });
    const stored = {
      settings: {
        name: "",
        env: "",
        global: { hostname: "platform.example.com" },
        ssh: { user: "ubuntu", public_key: { path: "" }, private_key: { path: "~/.ssh/id_ed25519" } },
      },
      infrastructure: {
        type: "k8s_installation",
        kuberenetes_cluster: { control_plane_nodes: machines.slice(0, 3).map(node), worker_nodes: machines.slice(3).map(node) },
      },
      products: { bundles_to_install: [CORE] },
      cert_manager: { type: "manual", cert_path: "/etc/tls/full.pem", key_path: "/etc/tls/key.pem" },
      platform_core: {
        smtpClient: { host: "smtp.example.com", port: 587, from: "no-reply@example.com", username: "", password: "", useSsl: false },
        admin_user: { username: "ada", first_name: "Ada", last_name: "Lovelace", email: "ada@example.com" },
      },
    };
    for (const lastRun of [
      { status: "failed", step: { id: "rke2", name: "Provision Kubernetes cluster (RKE2)" } },
      { status: "in_progress", step: { id: "rke2", name: "Provision Kubernetes cluster (RKE2)" } },
      null,
    ]) {
      const page = await openPage(h, {
        answers: { ...stepAnswers, first_time_installation: { value: false }, get_config: { value: stored }, get_last_run: { value: lastRun } },
      });
      await ready(page);
      await page.locator("input[name=termsAccepted]").check();
      for (const title of ["Select Apps", "Infrastructure"]) {
        await page.getByTestId("next").click();
        await page.locator("h1", { hasText: title }).waitFor();
      }
      await page.getByTestId("next").click();
      await page.locator("h1", { hasText: "Configuration" }).waitFor();
      await page.getByTestId("upload-card").getByRole("button", { name: "Validate" }).click();
      await page.getByRole("status", { name: "Certificate setup verified" }).waitFor();
      await page.getByTestId("next").click();
      await page.locator("h1", { hasText: "Review & Install" }).waitFor();
      const notice = page.getByTestId("resume-notice");
      const text = "The last installation did not finish. Install resumes with “Provision Kubernetes cluster (RKE2)”; the steps that completed are skipped.";
      if (lastRun) {
        // Before the run starts, in the footer beside Download Config and Install.
        expect(await notice.textContent()).toBe(text);
        if (dir && lastRun.status === "failed") await page.screenshot({ path: join(dir, "review-resumed-en.png") });
        const box = async (locator: ReturnType<Page["locator"]>) => (await locator.boundingBox())!;
        const footer = page.locator(".qv-footer");
        const [told, download, install] = await Promise.all([
          box(footer.getByRole("status").filter({ has: page.getByTestId("resume-notice") })),
          box(footer.getByRole("button", { name: "Download Config" })),
          box(footer.getByRole("button", { name: "Install", exact: true })),
        ]);
        expect(told.x + told.width).toBeLessThanOrEqual(download.x);
        expect(download.x - (told.x + told.width)).toBeLessThan(40);
        expect(told.y).toBeLessThan(install.y + install.height);
        expect(told.y + told.height).toBeGreaterThan(install.y);
      } else {
        expect(await notice.count()).toBe(0);
      }
      await pressInstall(page);
      await expect.poll(() => held(page)).toBe(1);
      // The run has started: what it skips and where it stops is its own page's to show.
      expect(await notice.count()).toBe(0);
      if (!lastRun) {
        await page.close();
        continue;
      }
      await emit(page, { id: "gather", name: "Gather cluster credentials", status: "pending", weight: 5 });
      await emit(page, { id: "rke2", name: "Provision Kubernetes cluster (RKE2)", status: "pending", weight: 600 });
      await emit(page, { id: "gather", name: "Gather cluster credentials", status: "completed", weight: 5 });
      await emit(page, { id: "rke2", name: "Provision Kubernetes cluster (RKE2)", status: "started", weight: 600 });
      expect(await phase(page, "gather").locator(".qv-phase__duration").textContent()).toBe("Skipped");
      expect(await notice.count()).toBe(0);
      if (dir && lastRun.status === "failed") await page.screenshot({ path: join(dir, "install-resumed-en.png") });
      // The resumed run fails at once: its failure stands alone, on the Install step and on Review.
      await emit(page, { id: "rke2", name: "Provision Kubernetes cluster (RKE2)", status: "failed", error: "exit 2" });
      await settle(page, { error: "exit 2" });
      await page.getByTestId("phase-error").waitFor();
      await page.clock.runFor(5000);
      expect(await notice.count()).toBe(0);
      await sidebar(page, "Review").click();
      await page.locator("h1", { hasText: "Review & Install" }).waitFor();
      expect(await notice.count()).toBe(0);
      await sidebar(page, "Install").click();
      await page.getByTestId("phase-error").waitFor();
      // Retry is a run of its own, which resumes from the failed one: no notice either.
      await page.getByTestId("retry").click();
      await expect.poll(() => held(page)).toBe(1);
      expect(await notice.count()).toBe(0);
      await page.close();
    }
  });

  for (const [locale, outcome] of [
    ["en", "failed"],
    ["ar", "completed"],
    ["en", "completed"],
    ["ar", "failed"],
  ] as const) {
    it(`a run that ends while another step is shown stays reachable with its result (${outcome}, ${locale})`, async () => {
      const tr = TEXTS[locale];
      const page = await startFilledRun(locale);
      await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "pending", weight: 600 });
      await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "started", weight: 600 });
      await phase(page, "k8s").waitFor();
      await entry(page, 3).getByRole("button").click();
      await page.getByTestId("install-running").waitFor();
      // The run stores its state: from now on a restart would find it.
      const [run] = await calls(page, "install");
      await page.evaluate((config) => {
        (window as any).__qvAnswers.first_time_installation = { value: false };
        (window as any).__qvAnswers.get_config = { value: config };
      }, run!.args.config);
      // A domain changed during the run is for the next run, unless the run fixes it.
      await page.locator("input[name=domain]").fill("other.example.com");

      if (outcome === "failed") {
        await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "failed", error: "Kubernetes provisioning: exit 2" });
        await settle(page, { error: "Kubernetes provisioning: exit 2" });
      } else {
        await emit(page, { id: "k8s", name: "Kubernetes cluster", status: "completed", weight: 600 });
        await settle(page, { value: null });
      }
      // The step says how the run ended and leads to it.
      const notice = page.getByTestId("install-ended");
      await notice.waitFor();
      expect(await page.getByTestId("install-running").count()).toBe(0);
      // The step list shows the result at once, and the settings the stored run fixed are
      // locked as a restart would show them.
      expect(await entry(page, 5).getAttribute("data-state")).toBe(outcome === "failed" ? "error" : "done");
      await page.getByTestId("configuration-locked").waitFor();
      expect(await page.getByTestId("configuration-locked").textContent()).toBe(
        tr[outcome === "failed" ? "ConfigurationStep.LockedNotice" : "ConfigurationStep.LockedNoticeCompleted"],
      );
      expect(await page.locator("input[name=domain]").isDisabled()).toBe(true);
      expect(await page.locator("input[name=domain]").inputValue()).toBe((run!.args.config as any).settings.global.hostname);
      expect(await notice.textContent()).toBe(
        (outcome === "failed" ? tr["WizardLayout.InstallFailed"]! : tr["WizardLayout.InstallCompleted"]!) + tr["WizardFooter.ShowInstallation"]!,
      );
      if (dir) await page.screenshot({ path: join(dir, `run-ended-notice-${outcome}-${locale}.png`) });
      // Every other step says it too, Review included.
      await entry(page, 4).getByRole("button").click();
      await expect.poll(() => heading(page)).toBe(tr["ReviewStep.Title"]);
      await notice.waitFor();

      // The notice's button leads to Install, and the step list does too, without a new run.
      const result = outcome === "failed" ? page.getByTestId("retry") : page.getByTestId("install-success");
      await notice.getByRole("button").click();
      await result.waitFor();
      expect(await notice.count()).toBe(0);
      if (dir) await page.screenshot({ path: join(dir, `run-ended-install-${outcome}-${locale}.png`) });
      await entry(page, 1).getByRole("button").click();
      await notice.waitFor();
      await entry(page, 5).getByRole("button").click();
      await result.waitFor();
      await page.clock.runFor(300);
      expect(await calls(page, "install")).toHaveLength(1);
      // The page's heading says how the run ended, not that it still runs.
      expect(await heading(page)).toBe(outcome === "failed" ? tr["PhaseList.InstallationFailed"] : tr["InstallSuccess.Title"]);
      if (outcome === "failed") expect(await bar(page).getAttribute("aria-label")).toBe(tr["PhaseList.InstallationFailed"]);
      // The step list shows the result on the Install entry, and from another step it opens
      // like the other steps that can be opened.
      expect(await entry(page, 5).getAttribute("data-state")).toBe(outcome === "failed" ? "error" : "done");
      await entry(page, 2).getByRole("button").click();
      await notice.waitFor();
      expect(await entry(page, 5).getAttribute("data-state")).toBe(outcome === "failed" ? "error" : "done");
      const look = (index: number) =>
        entry(page, index)
          .getByRole("button")
          .evaluate((el) => ({ color: getComputedStyle(el).color, cursor: getComputedStyle(el).cursor }));
      expect(await look(5)).toEqual(await look(1));
      const marker = entry(page, 5).locator(".omk-stepper__marker");
      expect(await marker.locator("svg").count()).toBe(1);
      const markerLook = await marker.evaluate((el) => getComputedStyle(el).backgroundColor);
      const doneLook = await entry(page, 1)
        .locator(".omk-stepper__marker")
        .evaluate((el) => getComputedStyle(el).backgroundColor);
      if (outcome === "failed") expect(markerLook).not.toBe(doneLook);
      else expect(markerLook).toBe(doneLook);
      if (dir) await page.locator("nav").screenshot({ path: join(dir, `run-ended-sidebar-${outcome}-${locale}.png`) });
      await entry(page, 5).getByRole("button").click();
      await result.waitFor();

      if (outcome === "failed") {
        // Retry sends the run's own configuration again.
        expect(await phase(page, "k8s").getAttribute("data-status")).toBe("error");
        await page.getByTestId("retry").click();
        await expect.poll(() => held(page)).toBe(1);
        const installs = await calls(page, "install");
        expect(installs).toHaveLength(2);
        expect(installs[1]!.args).toEqual(installs[0]!.args);
      }
      await page.close();
    });
  }

  it("an install that rejects before any event says it failed, not that it is preparing", async () => {
    const page = await startFilledRun("en");
    await settle(page, { error: "state store: permission denied" });
    await page.getByTestId("run-failure").waitFor();
    expect(await heading(page)).toBe("Installation failed");
    expect(await meta(page)).toBe("");
    await page.close();
  });

  it("a figure and its unit read as one left-to-right run in Arabic: the summary's app lines, the worker hint", async () => {
    const page = await openPage(h, { storage: { "installer.locale": "ar" }, answers: stepAnswers });
    await ready(page);
    await page.evaluate(() => {
      (window as any).__QV_TEST_HOOKS__ = true;
      window.dispatchEvent(new CustomEvent("qv-test-dev-fill", { detail: { mode: "fresh" } }));
    });
    for (let i = 0; i < 2; i++) {
      const before = await heading(page);
      await page.getByTestId("next").click();
      await expect.poll(() => heading(page)).not.toBe(before);
    }
    await page.getByTestId("modules-summary").locator(".qv-summary__module-res").first().waitFor();
    if (dir) await page.screenshot({ path: join(dir, "summary-figures-ar.png") });
    // Each "8 GB" or "0.5 MB": its first character stands left of its last one.
    const misread = await page.evaluate(() => {
      const wrong: string[] = [];
      for (const el of document.querySelectorAll(".qv-summary__module-res, .qv-card-hint")) {
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (const m of node.textContent!.matchAll(/\d+(?:\.\d+)? [GM]B/g)) {
            const x = (i: number) => {
              const r = document.createRange();
              r.setStart(node!, i);
              r.setEnd(node!, i + 1);
              return r.getBoundingClientRect().left;
            };
            if (!(x(m.index!) < x(m.index! + m[0].length - 1))) wrong.push(`${m[0]} in ${node.textContent}`);
          }
        }
      }
      return wrong;
    });
    expect(await page.locator(".qv-summary__module-res").count()).toBeGreaterThan(0);
    expect(await page.locator(".qv-card-hint").filter({ hasText: "GB" }).count()).toBeGreaterThan(0);
    expect(misread).toEqual([]);
    await page.close();
  });

  it("back-end texts keep their own left-to-right order in Arabic: the failure, its detail, a toast, a section's alert", async () => {
    const page = await startFilledRun("ar");
    const name = "Platform Core (qv-core)";
    const message = "Failed to deploy chart 'qv-drive'";
    await emit(page, { id: CORE, name, status: "pending", weight: 120 });
    await emit(page, { id: CORE, name, status: "started", weight: 120 });
    await page.locator(`[data-testid=phase-${CORE}][data-status=active]`).waitFor();
    await emit(page, { id: CORE, name, status: "failed", error: message, detail: `${message}\n\nCaused by:\n    release qv-drive: context deadline exceeded` });
    await page.getByTestId("phase-error").waitFor();
    await page.getByTestId("retry").waitFor();
    if (dir) await page.screenshot({ path: join(dir, "install-failed-ar.png") });

    for (const [selector, text] of [
      [".qv-phase-error__message", message],
      [".qv-phase-error__detail", "Caused by:"],
    ] as const) {
      const at = await letterEnds(page, selector, text);
      expect(at, `${selector}: ${text}`).not.toBeNull();
      expect(at!.last, `${selector}: ${text}`).toBeGreaterThan(at!.before);
    }
    for (const selector of [".qv-phase-error__message bdi", ".qv-phase-error__detail"]) {
      const style = await page.locator(selector).evaluate((el) => ({ direction: getComputedStyle(el).direction, bidi: getComputedStyle(el).unicodeBidi }));
      expect(style, selector).toEqual({ direction: "ltr", bidi: "isolate" });
    }
    if (dir) await page.getByTestId("phase-error").screenshot({ path: join(dir, "install-error-ar.png") });

    // A toast with a back-end text, on Review.
    await page.evaluate(() => ((window as any).__qvAnswers.download_config = { error: "Failed to write '/home/op/config.yaml'" }));
    await entry(page, 4).getByRole("button").click();
    await page.locator(".qv-footer__end .omk-button--secondary").click();
    await page.getByTestId("toast").waitFor();
    const at = await letterEnds(page, ".omk-toast__text", "Failed to write '/home/op/config.yaml'");
    expect(at!.last).toBeGreaterThan(at!.before);
    expect(await page.locator(".omk-toast__text bdi").evaluate((el) => getComputedStyle(el).direction)).toBe("ltr");
    if (dir) await page.screenshot({ path: join(dir, "toast-error-ar.png") });

    // A request's failure in its section, on Infrastructure.
    const failure = "Failed to read '/home/op/.ssh/id_ed25519'";
    await page.evaluate((error) => ((window as any).__qvAnswers.fetch_vm_cluster_resources = { error }), failure);
    await entry(page, 2).getByRole("button").click();
    const section = page.getByTestId("section-control_plane_nodes");
    const rows = section.getByTestId("vm-row").locator("input");
    for (let i = 0; i < 3; i++) await rows.nth(i).fill(machines[i]!);
    await section.getByRole("button", { name: ar["ControlPlaneVms.Validate"]! }).click();
    await page.locator(".qv-section-alert").waitFor();
    const told = await letterEnds(page, ".qv-section-alert", failure);
    expect(told!.last).toBeGreaterThan(told!.before);
    if (dir) await section.screenshot({ path: join(dir, "section-alert-ar.png") });
    await page.close();
  });

  it("a back-end text set into a translated sentence keeps its own order in Arabic", async () => {
    const message = "state store: Failed to read '/home/op/.vantel-installer/meta.yaml'";
    const page = await openPage(h, { storage: { "installer.locale": "ar" }, answers: { ...stepAnswers, first_time_installation: { error: message } } });
    await page.getByTestId("toast").waitFor();
    const at = await letterEnds(page, ".omk-toast__text", message);
    expect(at).not.toBeNull();
    expect(at!.last).toBeGreaterThan(at!.before);
    if (dir) await page.getByTestId("toast").screenshot({ path: join(dir, "toast-startup-ar.png") });
    await page.close();
  });
});
