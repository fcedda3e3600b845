// Screenshots of each step, light and dark, for a person to look at. Runs only when
// QV_SCREENSHOT_DIR names a folder.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import type { Page } from "playwright-core";
import { ANALYTICS } from "./fixtures";
import { openPage, ready, startBrowser, toReviewWithSampleAnswers, type Harness } from "./harness";

const dir = process.env.QV_SCREENSHOT_DIR;

describe.skipIf(!dir)("screenshots", () => {
  let h: Harness;
  beforeAll(async () => {
    mkdirSync(dir!, { recursive: true });
    h = await startBrowser();
  });
  afterAll(async () => h?.close());

  it("German with the update notice, and Arabic right-to-left", async () => {
    const page = await openPage(h, {
      answers: {
        get_system_locales: { value: ["de-AT"] },
        check_updates: { value: { version: "2026.11.0", download_url: "https://updates.quorvane.test/latest" } },
      },
    });
    await ready(page);
    await page.getByTestId("toast").waitFor();
    await page.screenshot({ path: join(dir!, "06-german-update-light.png") });
    await page.close();
    const rtl = await openPage(h, { colorScheme: "dark", storage: { "installer.locale": "ar" } });
    await ready(rtl);
    await rtl.locator("input[name=termsAccepted]").check();
    await rtl.getByTestId("next").click();
    await rtl.locator(".qv-modules").waitFor();
    await rtl.screenshot({ path: join(dir!, "07-arabic-apps-dark.png") });
    await rtl.close();
  });

  it("infrastructure errors", async () => {
    const page = await openPage(h, {
      answers: {
        validate_ssh_private_key_path: { value: null },
        fetch_vm_cluster_resources: { value: { "10.0.0.1:22": { status: "error", message: "timeout" } } },
      },
    });
    await ready(page);
    await page.locator("input[name=termsAccepted]").check();
    await page.getByTestId("next").click();
    await page.getByTestId("next").click();
    await page.locator("input[name=ssh_user]").fill("ubuntu");
    await page.getByLabel("Private key path").fill("~/.ssh/id_ed25519");
    await page.getByTestId("vm-row").locator("input").first().fill("10.0.0.1");
    await page.getByTestId("next").click();
    await page.getByText("Field is required").first().waitFor();
    await page.locator(".qv-step-container").evaluate((el) => el.scrollTo(0, 330));
    await page.screenshot({ path: join(dir!, "09-infrastructure-errors-light.png") });
    await page.close();
  });

  it("start-up failure", async () => {
    const page = await openPage(h, { answers: { first_time_installation: { error: "Failed to read meta file '/home/op/.vantel-installer/meta.yaml'" } } });
    await ready(page);
    await page.locator("input[name=termsAccepted]").check();
    await page.getByTestId("next").click();
    await page.clock.runFor(200);
    await page.screenshot({ path: join(dir!, "08-startup-failure-light.png") });
    await page.close();
  });

  for (const scheme of ["light", "dark"] as const) {
    it(`welcome and apps, ${scheme}`, async () => {
      const page = await openPage(h, { colorScheme: scheme });
      await ready(page);
      await page.clock.runFor(300);
      await page.screenshot({ path: join(dir!, `01-welcome-${scheme}.png`) });
      await page.getByTestId("next").click();
      await page.clock.runFor(100);
      await page.screenshot({ path: join(dir!, `02-welcome-error-${scheme}.png`) });
      await page.getByText("Learn more").click();
      await page.screenshot({ path: join(dir!, `03-telemetry-notice-${scheme}.png`) });
      await page.keyboard.press("Escape");
      await page.locator("input[name=termsAccepted]").check();
      await page.getByTestId("next").click();
      await page.getByText("Select Apps").waitFor();
      await page.getByRole("button", { name: "Analytics" }).click();
      await page.clock.runFor(100);
      await page.screenshot({ path: join(dir!, `04-apps-${scheme}.png`) });
      await page.getByRole("button", { name: "Analytics" }).click();
      await page.getByRole("button", { name: "Data Platform" }).click();
      await page.locator(".qv-step-container").evaluate((el) => el.scrollTo(0, 400));
      await page.screenshot({ path: join(dir!, `05-apps-children-${scheme}.png`) });
    });
  }

  // The wizard around a running install and the machine list, in English and in Arabic; the
  // flows go by test ids and field names, so they read the same in both languages.
  for (const locale of ["en", "ar"] as const) {
    const storage = locale === "ar" ? { "installer.locale": "ar" } : undefined;
    const sidebar = (page: Page, index: number) => page.locator(".omk-stepper__item").nth(index).locator("button");
    const emit = (page: Page, payload: Record<string, unknown>) => page.evaluate((p) => (window as any).__qvEmit("install-progress", p), payload);

    it(`apps with their summary, and a machine listed twice (${locale})`, async () => {
      const answers = { validate_ssh_private_key_path: { value: null } };
      const page = await openPage(h, { storage, answers });
      await ready(page);
      await page.locator(".qv-footer").screenshot({ path: join(dir!, `09a-language-button-${locale}.png`) });
      await page.locator("input[name=termsAccepted]").check();
      await page.getByTestId("next").click();
      await page.locator(".qv-modules").waitFor();
      await page.getByTestId(`module-${ANALYTICS}`).click();
      await page.clock.runFor(100);
      await page.screenshot({ path: join(dir!, `10-apps-summary-${locale}.png`) });
      await page.getByTestId("next").click();
      await page.locator("input[name=ssh_user]").fill("ubuntu");
      await page.locator(".qv-file-path input").first().fill("~/.ssh/id_ed25519");
      const rows = page.getByTestId("vm-row").locator("input");
      for (const [i, a] of ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.0.0.2"].entries()) await rows.nth(i).fill(a);
      await page.getByTestId("next").click();
      await page.getByTestId("vm-row").nth(4).locator(".omk-field__error").waitFor();
      await page
        .getByTestId("vm-row")
        .nth(4)
        .evaluate((el) => el.scrollIntoView({ block: "center" }));
      await page.screenshot({ path: join(dir!, `11-duplicate-address-${locale}.png`) });
      await page.close();
    });

    for (const later of [false, true]) {
      it(`${later ? "the resumed run after a restart" : "the running install from another step, and the close question"} (${locale})`, async () => {
        const answers = {
          install: { hold: true },
          validate_deployment_domain: { value: null },
          validate_smtp_client_values: { value: null },
          validate_cert_manager_data: { value: null },
          ...(later
            ? {
                first_time_installation: { value: false },
                get_config: { value: null },
                get_last_run: { value: { status: "failed", step: { id: "rke2", name: "Provision Kubernetes cluster (RKE2)" } } },
              }
            : {}),
        } as const;
        const page = await openPage(h, { storage, answers });
        await toReviewWithSampleAnswers(page);
        await page.locator(".qv-footer__end .omk-button--primary").click();
        await page.getByTestId("install-page").waitFor();
        await emit(page, { id: "gather", name: "Gather cluster credentials", status: "pending", weight: 5 });
        await emit(page, { id: "rke2", name: "Provision Kubernetes cluster (RKE2)", status: "pending", weight: 600 });
        await emit(page, { id: "kubeconfig", name: "Kubernetes Credentials Setup", status: "pending", weight: 15 });
        if (later) await emit(page, { id: "gather", name: "Gather cluster credentials", status: "completed", weight: 5 });
        else {
          await emit(page, { id: "gather", name: "Gather cluster credentials", status: "started", weight: 5 });
          await page.clock.runFor(4000);
          await emit(page, { id: "gather", name: "Gather cluster credentials", status: "completed", weight: 5 });
        }
        await emit(page, { id: "rke2", name: "Provision Kubernetes cluster (RKE2)", status: "started", weight: 600 });
        await page.clock.runFor(65_000);
        if (later) {
          await page.getByTestId("phase-rke2").waitFor();
          await page.screenshot({ path: join(dir!, `14-install-resumed-${locale}.png`) });
          await page.close();
          return;
        }
        await sidebar(page, 3).click();
        await page.getByTestId("install-running").waitFor();
        await page.screenshot({ path: join(dir!, `12a-running-notice-configuration-${locale}.png`) });
        await sidebar(page, 5).click();
        await page.getByTestId("install-page").waitFor();
        await page.clock.runFor(1000);
        await page.screenshot({ path: join(dir!, `12-install-running-returned-${locale}.png`) });
        await page.evaluate(() => (window as any).__qvEmit("close-requested", null));
        await page.getByRole("dialog").waitFor();
        await page.screenshot({ path: join(dir!, `13-close-question-${locale}.png`) });
        await page.close();
      });
    }
  }
});
