// The whole wizard, Welcome to the Install button, with the stub bridge. With QV_SCREENSHOT_DIR
// set it leaves a picture of every step, light and dark.
import { join } from "node:path";
import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ANALYTICS, DATA } from "./fixtures";
import { calls, openPage, ready, startBrowser, type Harness } from "./harness";

const dir = process.env.QV_SCREENSHOT_DIR;
let h: Harness;
beforeAll(async () => {
  if (dir) mkdirSync(dir, { recursive: true });
  h = await startBrowser();
});
afterAll(async () => h?.close());

const machines = ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.0.1.2"];
const good = { status: "success", resources: { cpu: 16, memory_mb: 60000, storage_mb: 400000, total_memory_mb: 65536, total_storage_mb: 512000 } };

describe("the whole wizard", () => {
  for (const scheme of ["light", "dark"] as const) {
    it(`walks from Welcome to Install (${scheme})`, async () => {
      const page = await openPage(h, {
        colorScheme: scheme,
        answers: {
          validate_ssh_private_key_path: { value: null },
          fetch_vm_cluster_resources: { value: Object.fromEntries(machines.map((m) => [`${m}:22`, good])) },
          validate_deployment_domain: { value: null },
          validate_smtp_client_values: { value: null },
          validate_cert_manager_data: { value: null },
        },
      });
      let n = 0;
      const shot = async (name: string) => {
        n += 1;
        if (dir) await page.screenshot({ path: join(dir, `walk-${String(n).padStart(2, "0")}-${name}-${scheme}.png`), fullPage: false });
      };
      const next = () => page.getByTestId("next").click();
      const title = (text: string) => page.locator("h1", { hasText: text }).waitFor();

      await ready(page);
      await page.locator("input[name=termsAccepted]").check();
      await page.locator("input[name=telemetryEnabled]").check();
      await shot("welcome");
      await next();

      await title("Select Apps");
      await page.getByRole("button", { name: "Analytics" }).click();
      expect(await page.getByTestId(`module-${DATA}`).textContent()).toContain("Required for Analytics");
      await shot("apps");
      await next();

      await title("Infrastructure");
      await page.locator("input[name=ssh_user]").fill("ubuntu");
      await page.getByLabel("Private key path").fill("~/.ssh/id_ed25519");
      const rows = page.getByTestId("vm-row").locator("input");
      for (let i = 0; i < machines.length; i++) await rows.nth(i).fill(machines[i]!);
      await page.getByTestId("section-control_plane_nodes").getByRole("button", { name: "Validate" }).click();
      await page.getByTestId("section-worker_nodes").getByRole("button", { name: "Validate" }).click();
      await page.getByText("Connected: 2/2").waitFor();
      await shot("infrastructure");
      await next();

      await title("Configuration");
      await page.locator("input[name=domain]").fill("platform.example.com");
      await page.locator("input[name=noticeEmail]").fill("certs@example.com");
      await page.getByLabel("Automatic with public domain check").check();
      await page.getByTestId("http-card").getByRole("button", { name: "Validate" }).click();
      await page.getByRole("status", { name: "Certificate setup verified" }).waitFor();
      await page.locator("input[name=smtpHost]").fill("smtp.example.com");
      await page.locator("input[name=smtpFrom]").fill("no-reply@example.com");
      await page.locator("input[name=firstName]").fill("Ada");
      await page.locator("input[name=lastName]").fill("Lovelace");
      await page.locator("input[name=adminEmail]").fill("ada@example.com");
      await page.locator("input[name=username]").fill("ada");
      await shot("configuration");
      await page.locator(".qv-step-container").evaluate((el) => el.scrollTo(0, 0));
      await shot("configuration-top");
      await next();

      await title("Review & Install");
      const table = await page.getByTestId("apps-table").textContent();
      expect(table).toContain("Analytics");
      expect(table).toContain("Total Required");
      expect(await page.getByTestId("review-ssl").textContent()).toContain("Public domain check");
      await shot("review");
      await page.getByRole("button", { name: "Install" }).click();
      await page.getByRole("navigation").locator("[aria-current=step]", { hasText: "Install" }).waitFor();
      expect(await page.getByTestId("next").count()).toBe(0);

      const certCheck = await calls(page, "validate_cert_manager_data");
      expect((certCheck.at(-1)!.args.config as any).cert_manager).toEqual({ type: "http01", email: "certs@example.com" });
      expect((certCheck.at(-1)!.args.config as any).products.bundles_to_install).toContain(ANALYTICS);
      await page.close();
    });
  }
});
