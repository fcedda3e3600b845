import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ANALYTICS, CATALOG, CORE, DATA, IDENTITY, NOTEBOOKS, OBSERVABILITY, STREAMS } from "./fixtures";
import { calls, openPage, ready, startBrowser, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startBrowser();
});
afterAll(async () => h?.close());

const heading = (page: Page) => page.locator("h1").textContent();
const next = (page: Page) => page.getByTestId("next").click();

async function toApps(page: Page) {
  await ready(page);
  await page.locator("input[name=termsAccepted]").check();
  await next(page);
  await page.getByText("Select Apps").waitFor();
}

const card = (page: Page, id: string) => page.getByTestId(`module-${id}`);
const isTicked = (page: Page, id: string) => card(page, id).locator("input[type=checkbox]").first().isChecked();

async function importFile(page: Page, name: string, text: string) {
  await page.getByTestId("import-config-input").setInputFiles({ name, mimeType: "application/yaml", buffer: Buffer.from(text) });
}

describe("welcome", () => {
  it("Next without the terms stays and shows the error; ticking clears it at once; then Next moves on", async () => {
    const page = await openPage(h);
    await ready(page);
    await next(page);
    expect(await heading(page)).toBe("Welcome to the Quorvane Installer");
    const error = page.getByText("You need to accept Terms & Conditions");
    await error.waitFor();
    expect(await page.locator("input[name=termsAccepted]").getAttribute("aria-invalid")).toBe("true");
    await page.locator("input[name=termsAccepted]").check();
    expect(await error.count()).toBe(0);
    await next(page);
    expect(await heading(page)).toBe("Select Apps");
    // Back keeps the choices and shows no error.
    await page.getByRole("button", { name: "Back" }).click();
    expect(await page.locator("input[name=termsAccepted]").isChecked()).toBe(true);
    expect(await page.getByText("You need to accept Terms & Conditions").count()).toBe(0);
    await page.close();
  });

  it("opening and closing the telemetry notice leaves both boxes unchanged", async () => {
    const page = await openPage(h);
    await ready(page);
    await page.locator("input[name=telemetryEnabled]").check();
    await page.getByRole("button", { name: "Learn more" }).click();
    const dialog = page.getByRole("dialog", { name: "Telemetry privacy notice" });
    await dialog.waitFor();
    expect(await dialog.locator("li").count()).toBe(6);
    await dialog.getByRole("button", { name: "Close dialog" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await page.locator("input[name=telemetryEnabled]").isChecked()).toBe(true);
    expect(await page.locator("input[name=termsAccepted]").isChecked()).toBe(false);
    await page.close();
  });
});

describe("sidebar", () => {
  it("lets the operator go back and to completed steps only", async () => {
    const page = await openPage(h);
    await toApps(page);
    const nav = page.getByRole("navigation", { name: "Installation steps" });
    expect(await nav.getByRole("button").allTextContents()).toEqual(["Welcome"]);
    expect(await nav.locator("[aria-current=step]").textContent()).toContain("Apps");
    await next(page);
    // Now on Infrastructure: Welcome and Apps are done and selectable, Configuration is not.
    expect(await nav.getByRole("button").allTextContents()).toEqual(["Welcome", "Apps"]);
    await nav.getByRole("button", { name: "Welcome" }).click();
    expect(await heading(page)).toBe("Welcome to the Quorvane Installer");
    expect(await nav.getByRole("button").allTextContents()).toEqual(["Apps"]);
    await page.close();
  });
});

describe("apps", () => {
  it("loads the catalogue once, keeps the system module selected and locked", async () => {
    const page = await openPage(h);
    await toApps(page);
    for (const cmd of ["first_time_installation", "get_available_modules", "get_installed_modules", "get_installed_module_resources"] as const) {
      expect(await calls(page, cmd)).toHaveLength(1);
    }
    expect(await calls(page, "get_config")).toHaveLength(0);
    expect(await isTicked(page, CORE)).toBe(true);
    expect(await card(page, CORE).locator("input[type=checkbox]").isDisabled()).toBe(true);
    expect(await card(page, CORE).textContent()).toContain("Required");
    await card(page, CORE).click();
    expect(await isTicked(page, CORE)).toBe(true);
    await page.close();
  });

  it("selecting a module selects its dependency, which shows 'Required for' and is locked", async () => {
    const page = await openPage(h);
    await toApps(page);
    await page.getByRole("button", { name: "Analytics" }).click();
    expect(await isTicked(page, ANALYTICS)).toBe(true);
    expect(await isTicked(page, DATA)).toBe(true);
    expect(await card(page, DATA).textContent()).toContain("Required for Analytics");
    expect(await card(page, DATA).getAttribute("role")).toBeNull();
    await card(page, DATA).locator(".qv-module__head").first().click();
    expect(await isTicked(page, DATA)).toBe(true);
    // The dependency came with all its children.
    for (const child of [CATALOG, STREAMS, NOTEBOOKS]) expect(await isTicked(page, child)).toBe(true);
    const summary = page.getByTestId("modules-summary");
    expect(await summary.textContent()).toContain("3 apps selected");
    // Deselecting the dependent frees the dependency, which stays selected.
    await page.getByRole("button", { name: "Analytics" }).click();
    expect(await isTicked(page, DATA)).toBe(true);
    expect(await card(page, DATA).getAttribute("aria-pressed")).toBe("true");
    await page.close();
  });

  it("cards are toggle buttons for the keyboard; children toggle one by one", async () => {
    const page = await openPage(h);
    await toApps(page);
    const data = page.getByRole("button", { name: "Data Platform", exact: true });
    await data.focus();
    await page.keyboard.press("Space");
    expect(await data.getAttribute("aria-pressed")).toBe("true");
    const notebooks = page.getByRole("button", { name: "Notebooks" });
    await notebooks.click();
    expect(await notebooks.getAttribute("aria-pressed")).toBe("false");
    expect(await isTicked(page, DATA)).toBe(true);
    await data.focus();
    await page.keyboard.press("Enter");
    expect(await page.getByRole("button", { name: "Notebooks" }).count()).toBe(0);
    await page.close();
  });

  it("select all ticks every module and child, and unticking returns to the baseline", async () => {
    const page = await openPage(h, { answers: { get_installed_modules: { value: [OBSERVABILITY] } } });
    await toApps(page);
    expect(await card(page, OBSERVABILITY).textContent()).toContain("Already installed");
    await card(page, OBSERVABILITY).click();
    expect(await isTicked(page, OBSERVABILITY)).toBe(true);
    const all = page.getByLabel("Select all apps");
    await all.check();
    for (const id of [CORE, IDENTITY, DATA, ANALYTICS, OBSERVABILITY, CATALOG, STREAMS, NOTEBOOKS]) expect(await isTicked(page, id)).toBe(true);
    await all.uncheck();
    expect(await page.getByTestId("modules-summary").textContent()).toContain("2 apps selected");
    expect(await isTicked(page, OBSERVABILITY)).toBe(true);
    expect(await isTicked(page, IDENTITY)).toBe(false);
    await page.close();
  });

  it("shows the load error, no select-all box, and lets Next pass when the catalogue fails", async () => {
    const page = await openPage(h, { answers: { get_available_modules: { error: "Failed to load bundle from file: nope" } } });
    await ready(page);
    // The mended start-up: the failure is shown, the run counts as a first installation.
    const toast = page.getByTestId("toast");
    await toast.waitFor();
    expect(await toast.getAttribute("role")).toBe("alert");
    expect(await toast.textContent()).toContain("Failed to load bundle from file: nope");
    await page.locator("input[name=termsAccepted]").check();
    await next(page);
    await page.getByText("Could not load the list of apps. Please restart the installer.").waitFor();
    expect(await page.getByLabel("Select all apps").count()).toBe(0);
    await next(page);
    expect(await heading(page)).toBe("Infrastructure");
    await page.close();
  });

  it("uses the stored configuration when this is not the first installation", async () => {
    const page = await openPage(h, {
      answers: {
        first_time_installation: { value: false },
        get_config: { value: { settings: { name: "", env: "" }, products: { bundles_to_install: [CORE, IDENTITY] } } },
      },
    });
    await toApps(page);
    expect(await calls(page, "get_config")).toHaveLength(1);
    expect(await isTicked(page, IDENTITY)).toBe(true);
    expect(await isTicked(page, DATA)).toBe(false);
    await page.close();
  });
});

describe("configuration import", () => {
  it("a file with two YAML documents shows an error toast and changes nothing", async () => {
    const page = await openPage(h);
    await toApps(page);
    await page.getByRole("button", { name: "Identity Federation" }).click();
    await importFile(page, "two.yaml", `settings: {}\nproducts:\n  bundles_to_install: ["${DATA}"]\n---\nsettings: {}\n`);
    const toast = page.getByTestId("toast");
    await toast.waitFor();
    expect(await toast.textContent()).toContain("Source contains multiple documents");
    expect(await toast.getAttribute("role")).toBe("alert");
    expect(await isTicked(page, IDENTITY)).toBe(true);
    expect(await isTicked(page, DATA)).toBe(false);
    await page.close();
  });

  it("a valid file replaces the selection, without closing over dependencies, and says so", async () => {
    const page = await openPage(h);
    await toApps(page);
    await importFile(page, "config.YML", `settings: {name: "", env: ""}\nproducts:\n  bundles_to_install: ["${ANALYTICS}", "not-a-module"]\n`);
    const toast = page.getByTestId("toast");
    await toast.waitFor();
    expect(await toast.textContent()).toContain("Config imported successfully");
    expect(await isTicked(page, ANALYTICS)).toBe(true);
    expect(await isTicked(page, CORE)).toBe(false);
    // Without the system module Next refuses silently.
    await next(page);
    expect(await heading(page)).toBe("Select Apps");
    // Switching a module on brings the system module back; the unknown id stays.
    await page.getByRole("button", { name: "Identity Federation" }).click();
    expect(await isTicked(page, CORE)).toBe(true);
    await next(page);
    expect(await heading(page)).toBe("Infrastructure");
    await page.close();
  });

  it("drops: YAML on the Apps step imports, other files are refused, other steps ignore drops", async () => {
    const page = await openPage(h);
    await ready(page);
    const drop = (files: Array<{ name: string; text: string }>) =>
      page.evaluate((list) => {
        const dt = new DataTransfer();
        for (const f of list) dt.items.add(new File([f.text], f.name));
        const target = document.querySelector(".qv-wizard")!;
        target.dispatchEvent(new DragEvent("dragenter", { dataTransfer: dt, bubbles: true, cancelable: true }));
        target.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, files);
    const yaml = `settings: {}\nproducts:\n  bundles_to_install: ["${CORE}", "${IDENTITY}"]\n`;
    await drop([{ name: "config.yaml", text: yaml }]);
    await page.clock.runFor(200);
    expect(await page.getByTestId("toast").count()).toBe(0);
    await page.locator("input[name=termsAccepted]").check();
    await next(page);
    await page.getByText("Select Apps").waitFor();
    await drop([
      { name: "CONFIG.YML", text: yaml },
      { name: "notes.txt", text: "x" },
    ]);
    await page.getByText("Only YAML files (.yaml, .yml) are accepted").waitFor();
    await page.getByText("Config imported successfully").waitFor();
    expect(await isTicked(page, IDENTITY)).toBe(true);
    await page.close();
  });
});
