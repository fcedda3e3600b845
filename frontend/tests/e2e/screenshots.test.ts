// Screenshots of each step, light and dark, for a person to look at. Runs only when
// QV_SCREENSHOT_DIR names a folder.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { openPage, ready, startBrowser, type Harness } from "./harness";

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
});
