// The wizard in other languages at the window's size: the Apps, Infrastructure, Configuration and Install steps
// show no clipped or overflowing text, and right-to-left languages mirror the layout. With
// QV_SCREENSHOT_DIR set it leaves a picture of each of these steps per language.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import ar from "../../src/i18n/locales/translations/ar";
import de from "../../src/i18n/locales/translations/de";
import ja from "../../src/i18n/locales/translations/ja";
import { CORE, DATA } from "./fixtures";
import { openPage, ready, startBrowser, type Harness } from "./harness";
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
const answers: AnswerScript = {
  validate_ssh_private_key_path: { value: null },
  fetch_vm_cluster_resources: { value: Object.fromEntries(machines.map((m) => [`${m}:22`, good])) },
  validate_deployment_domain: { value: null },
  validate_smtp_client_values: { value: null },
  validate_cert_manager_data: { value: null },
  get_installed_modules: { value: [CORE] },
  install: { hold: true },
  send_telemetry: { value: null },
};

/**
 * Texts that stick out of their own box or are cut by a clipping ancestor (a box that scrolls
 * may cut vertically: that is its scrolling), and a page wider than the window.
 */
function overflowing(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    if (document.documentElement.scrollWidth > window.innerWidth) out.push(`page ${document.documentElement.scrollWidth}px wide`);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = (node.textContent ?? "").trim();
      const parent = node.parentElement;
      if (!text || !parent || parent.closest("svg")) continue;
      const own = parent.getBoundingClientRect();
      if (own.width <= 1 || own.height <= 1 || getComputedStyle(parent).visibility === "hidden") continue; // not shown, or for screen readers only
      const range = document.createRange();
      range.selectNodeContents(node);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      if (rects.length === 0) continue;
      const fault = (why: string) => out.push(`"${text.slice(0, 50)}" in ${parent.tagName.toLowerCase()}.${[...parent.classList].join(".")}: ${why}`);
      if (parent.scrollWidth > parent.clientWidth + 1 && getComputedStyle(parent).overflowX !== "visible") fault("cut at its end");
      if (rects.some((r) => r.left < own.left - 1 || r.right > own.right + 1)) fault("wider than its box");
      for (let a: HTMLElement | null = parent; a && a !== document.body; a = a.parentElement) {
        const style = getComputedStyle(a);
        const clipsX = style.overflowX !== "visible";
        const clipsY = style.overflowY === "hidden" || style.overflowY === "clip";
        if (!clipsX && !clipsY) continue;
        const box = a.getBoundingClientRect();
        if (clipsX && rects.some((r) => r.left < box.left - 1 || r.right > box.right + 1)) fault(`cut by ${a.className}`);
        if (clipsY && rects.some((r) => r.top < box.top - 2 || r.bottom > box.bottom + 2)) fault(`cut at the top or bottom by ${a.className}`);
      }
    }
    // A field too narrow to show what is typed in it.
    for (const input of document.querySelectorAll<HTMLInputElement>("input:not([type=checkbox]):not([type=radio]):not([type=file])")) {
      const r = input.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && r.width < 100) out.push(`input ${input.name || input.placeholder} only ${Math.round(r.width)}px wide`);
    }
    return [...new Set(out)];
  });
}

/** Checks the visible step, whole and scrolled to its end, and leaves a picture of each. */
async function look(page: Page, code: string, step: string) {
  const container = page.locator(".qv-step-container");
  for (const [at, scroll] of [
    ["top", 0],
    ["end", 1e6],
  ] as const) {
    await container.evaluate((el, y) => el.scrollTo(0, y), scroll);
    await page.clock.runFor(50);
    if (dir) await page.screenshot({ path: join(dir, `locale-${code}-${step}-${at}.png`) });
    expect(await overflowing(page), `${code} ${step} (${at})`).toEqual([]);
  }
}

// The Analytics card's processor figure (1.2 cores), as each language writes the number.
const ANALYTICS_CORES: Record<string, string> = { de: "1,2 Kerne", ja: "1.2 コア", ar: "1.2 نواة" };

// At the window's first size, and at its minimum size (960x600).
describe.each([
  ["de", 1200, 650, de],
  ["ja", 1200, 650, ja],
  ["ar", 1200, 650, ar],
  ["de", 960, 600, de],
  ["ar", 960, 600, ar],
] as const)("%s at %dx%d", (language, width, height, T) => {
  const code = width === 1200 ? language : `${language}-${width}x${height}`;
  it("Apps, Infrastructure, Configuration and Install fit the window, mirrored when right-to-left", async () => {
    const page = await openPage(h, { storage: { "installer.locale": language }, answers });
    await page.setViewportSize({ width, height });
    const next = () => page.getByTestId("next").click();
    const title = (key: string) => page.locator("h1", { hasText: T[key] }).waitFor();
    await ready(page);

    const rtl = language === "ar";
    expect(await page.evaluate(() => document.documentElement.dir)).toBe(rtl ? "rtl" : "ltr");
    const sidebar = await page.locator(".qv-sidebar").boundingBox();
    expect(sidebar!.x + sidebar!.width / 2 > width / 2, "the sidebar sits on the reading side").toBe(rtl);

    await page.locator("input[name=termsAccepted]").check();
    await next();
    await title("ModulesStep.Title");
    await page.getByRole("button", { name: "Data Platform" }).click();
    await look(page, code, "apps");
    const analytics = page.locator(".qv-module", { hasText: "Analytics" }).locator(".qv-module__resources > span").first();
    expect((await analytics.textContent())?.trim()).toBe(ANALYTICS_CORES[language]);
    await next();

    await title("InfrastructureStep.Title");
    await page.locator("input[name=ssh_user]").fill("ubuntu");
    await page.getByLabel(T["SshCredentials.PrivateKeyPathLabel"]!, { exact: true }).fill("~/.ssh/id_ed25519");
    const rows = page.getByTestId("vm-row").locator("input");
    for (let i = 0; i < machines.length; i++) await rows.nth(i).fill(machines[i]!);
    await page.getByTestId("section-control_plane_nodes").getByRole("button", { name: T["ControlPlaneVms.Validate"] }).click();
    await page.getByTestId("section-worker_nodes").getByRole("button", { name: T["WorkerVms.Validate"] }).click();
    await page.getByText(T["ConnectionStatus.Connected"]!.replace("{{connected}}", "2").replace("{{total}}", "2")).waitFor();
    await look(page, code, "infrastructure");
    await next();

    await title("ConfigurationStep.Title");
    await page.locator("input[name=domain]").fill("platform.example.com");
    await page.locator("input[name=noticeEmail]").fill("certs@example.com");
    await page.locator("input[name=certificateMethod][value=automatic-http]").check();
    await page.getByTestId("http-card").getByRole("button", { name: T["PublicDomainCheckCard.Validate"] }).click();
    await page.getByRole("status", { name: T["PublicDomainCheckCard.VerifiedAriaLabel"] }).waitFor();
    await page.locator("input[name=smtpHost]").fill("smtp.example.com");
    await page.locator("input[name=smtpFrom]").fill("no-reply@example.com");
    await page.locator("input[name=firstName]").fill("Ada");
    await page.locator("input[name=lastName]").fill("Lovelace");
    await page.locator("input[name=adminEmail]").fill("ada@example.com");
    await page.locator("input[name=username]").fill("ada");
    await look(page, code, "configuration");
    await next();

    await title("ReviewStep.Title");
    await page.getByRole("main").getByRole("button", { name: T["WizardFooter.Install"], exact: true }).click();
    await page.getByTestId("install-page").waitFor();
    const emit = (payload: Record<string, unknown>) => page.evaluate((p) => (window as any).__qvEmit("install-progress", p), payload);
    await expect.poll(() => page.evaluate(() => (window as any).__qvHeld("install") as number)).toBe(1);
    await emit({ id: "k8s", name: "Kubernetes cluster", status: "pending", weight: 600 });
    await emit({ id: "kubeconfig", name: "Kubeconfig", status: "pending", weight: 60 });
    await emit({ id: DATA, name: "Data Platform", status: "pending", weight: 180 });
    await emit({ id: "k8s", name: "Kubernetes cluster", status: "completed", weight: 600 });
    await emit({ id: "kubeconfig", name: "Kubeconfig", status: "started", weight: 60 });
    await look(page, code, "install");
    await emit({ id: "kubeconfig", name: "Kubeconfig", status: "completed", weight: 60 });
    await emit({ id: DATA, name: "Data Platform", status: "failed", weight: 180, error: "product install: helm upgrade of 'data-platform' failed" });
    await page.getByTestId("phase-error").waitFor();
    await look(page, code, "install-failed");
    await page.getByTestId("retry").click();
    await page.evaluate(() => (window as any).__qvSettle("install", { error: "product install: helm upgrade of 'data-platform' failed" }));
    await page.evaluate(() => (window as any).__qvSettle("install", { value: null }));
    await page.getByTestId("install-success").waitFor();
    await look(page, code, "install-success");
    await page.close();
  });
});
