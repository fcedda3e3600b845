import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { localeLabel } from "../../src/i18n/locales";
import { calls, openPage, ready, startBrowser, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startBrowser();
});
afterAll(async () => h?.close());

/** Opens the language list with the mouse and picks the language by its own name. */
async function chooseLanguage(page: Page, code: string) {
  await page.locator(".qv-language-select").getByRole("combobox").click();
  await page
    .getByRole("listbox")
    .getByRole("option", { name: localeLabel(code), exact: true })
    .click();
}

const rootAttrs = (page: Page) => page.evaluate(() => ({ lang: document.documentElement.lang, dir: document.documentElement.dir }));

describe("language", () => {
  it("starts in German for the system locales de-AT, en", async () => {
    const page = await openPage(h, { answers: { get_system_locales: { value: ["de-AT", "en"] } } });
    await ready(page);
    expect(await rootAttrs(page)).toEqual({ lang: "de", dir: "ltr" });
    expect(await page.getByTestId("next").textContent()).toBe("Weiter");
    expect(await page.locator("h1").textContent()).toBe("Willkommen beim Quorvane Installer");
    // The texts load lazily with the language, the notice's too.
    await page.getByText("Mehr erfahren").click();
    expect(await page.getByRole("dialog").textContent()).toContain("Eine eindeutige Kennung der Bereitstellung");
    await page.close();
  });

  it("ignores an unsupported stored choice, and uses the browser's languages only without system locales", async () => {
    const page = await openPage(h, {
      answers: { get_system_locales: { error: "no locale service" } },
      storage: { "installer.locale": "xx" },
    });
    await ready(page);
    // Chromium's own list is en-US here.
    expect((await rootAttrs(page)).lang).toBe("en");
    expect(await page.evaluate(() => localStorage.getItem("installer.locale"))).toBe("xx");
    await page.close();
  });

  it("a stored supported choice wins over the system language", async () => {
    const page = await openPage(h, { answers: { get_system_locales: { value: ["de-DE"] } }, storage: { "installer.locale": "fr" } });
    await ready(page);
    expect((await rootAttrs(page)).lang).toBe("fr");
    await page.close();
  });

  it("Arabic sets right-to-left and is stored; the system's own language removes the stored choice", async () => {
    const page = await openPage(h);
    await ready(page);
    await chooseLanguage(page, "ar");
    await page.waitForFunction(() => document.documentElement.dir === "rtl");
    expect(await rootAttrs(page)).toEqual({ lang: "ar", dir: "rtl" });
    await page.waitForFunction(() => localStorage.getItem("installer.locale") === "ar");
    await chooseLanguage(page, "en");
    await page.waitForFunction(() => document.documentElement.dir === "ltr");
    expect(await rootAttrs(page)).toEqual({ lang: "en", dir: "ltr" });
    await page.waitForFunction(() => localStorage.getItem("installer.locale") === null);
    await page.close();
  });

  it("draws the list button's chevron the same way in both directions", async () => {
    // The chevron is two small squares; their order must not flip with the text direction.
    for (const locale of ["en", "ar"]) {
      const page = await openPage(h, locale === "ar" ? { storage: { "installer.locale": "ar" } } : {});
      await ready(page);
      const [left, right] = await page.locator(".omk-listselect__button").evaluate((el) => {
        const width = el.getBoundingClientRect().width;
        return getComputedStyle(el)
          .backgroundPositionX.split(",")
          .map((v) => {
            const m = /calc\(100% - ([\d.]+)px\)/.exec(v.trim());
            return m ? width - Number(m[1]) : parseFloat(v);
          });
      });
      expect(right! - left!, locale).toBe(5);
      await page.close();
    }
  });

  it("lists the 55 languages by their own names, in the order of the chosen language", async () => {
    for (const locale of ["en", "sv"]) {
      const page = await openPage(h, locale === "en" ? {} : { storage: { "installer.locale": locale } });
      await ready(page);
      const button = page.getByRole("combobox", { name: locale === "en" ? "Language" : /./ });
      // Closed, the button shows the chosen language and no option is drawn.
      expect(await button.textContent()).toBe(localeLabel(locale));
      expect(await page.getByRole("option").count()).toBe(0);
      await button.click();
      const labels = await page.getByRole("listbox").getByRole("option").allTextContents();
      expect(labels).toHaveLength(55);
      expect(labels).toContain("Deutsch");
      expect(labels).toContain("日本語");
      const collator = new Intl.Collator(locale);
      expect(labels, locale).toEqual([...labels].sort((a, b) => collator.compare(a, b)));
      await page.close();
    }
  });

  it("keeps its list inside the window at the smallest size, scrolls it, and works from the keyboard", async () => {
    for (const locale of ["en", "ar"]) {
      const page = await openPage(h, locale === "ar" ? { storage: { "installer.locale": "ar" } } : {});
      await page.setViewportSize({ width: 960, height: 600 });
      await ready(page);
      const button = page.getByRole("combobox", { name: locale === "ar" ? "اللغة" : "Language" });
      await button.click();
      const list = page.getByRole("listbox");
      const box = (await list.boundingBox())!;
      expect(box.y, locale).toBeGreaterThanOrEqual(0);
      expect(box.y + box.height, locale).toBeLessThanOrEqual(600);
      expect(box.x, locale).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width, locale).toBeLessThanOrEqual(960);
      // Bounded: the 55 languages scroll inside it, and the chosen one is in view.
      expect(await list.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
      const selected = (await list.locator("[aria-selected=true]").boundingBox())!;
      expect(selected.y >= box.y && selected.y + selected.height <= box.y + box.height + 1, locale).toBe(true);
      // Escape closes it without a change and gives the focus back.
      await page.keyboard.press("Escape");
      expect(await list.count()).toBe(0);
      expect(await button.evaluate((el) => el === document.activeElement)).toBe(true);
      await page.close();
    }

    const page = await openPage(h);
    await page.setViewportSize({ width: 960, height: 600 });
    await ready(page);
    const button = page.getByRole("combobox", { name: "Language" });
    await button.focus();
    // Down opens it on the chosen language; End reaches the last one, which scrolls into view.
    await page.keyboard.press("ArrowDown");
    const list = page.getByRole("listbox");
    expect(await button.getAttribute("aria-expanded")).toBe("true");
    const active = () => page.locator(".omk-listselect__option--active").textContent();
    expect(await active()).toBe(localeLabel("en"));
    await page.keyboard.press("End");
    const labels = await list.getByRole("option").allTextContents();
    expect(await active()).toBe(labels.at(-1));
    const box = (await list.boundingBox())!;
    const last = (await list.getByRole("option").last().boundingBox())!;
    expect(last.y + last.height).toBeLessThanOrEqual(box.y + box.height + 1);
    // A letter jumps to the next language starting with it; Enter chooses it.
    await page.keyboard.press("Home");
    await page.keyboard.press("d");
    const d = await active();
    expect(d!.toLocaleLowerCase().startsWith("d")).toBe(true);
    await page.keyboard.press("Enter");
    expect(await list.count()).toBe(0);
    const code = ["da", "de", "de-CH"].find((c) => localeLabel(c) === d)!;
    await page.waitForFunction((c) => document.documentElement.lang === c, code);
    // Space opens it again; Tab closes it and moves on.
    await page.keyboard.press(" ");
    expect(await list.count()).toBe(1);
    await page.keyboard.press("Tab");
    expect(await list.count()).toBe(0);
    await page.close();
  });
});

describe("update notice", () => {
  it("offers a newer version; Download opens the URL through the opener and closes the toast", async () => {
    const url = "https://updates.quorvane.test/latest/linux-x86_64/quorvane-installer.AppImage";
    const page = await openPage(h, { answers: { check_updates: { value: { version: "2026.11.0", download_url: url } } } });
    await ready(page);
    const toast = page.getByTestId("toast");
    await toast.waitFor();
    expect(await toast.getAttribute("role")).toBe("status");
    expect(await toast.textContent()).toContain("New installer version 2026.11.0 available");
    // Persistent: still there after the default duration (2.5 s).
    await page.clock.runFor(2800);
    expect(await toast.count()).toBe(1);
    // A change of language neither repeats the check nor changes the text.
    await chooseLanguage(page, "de");
    await page.waitForFunction(() => document.documentElement.lang === "de");
    expect(await toast.textContent()).toContain("New installer version 2026.11.0 available");
    await toast.getByRole("button", { name: "Download" }).click();
    await toast.waitFor({ state: "detached" });
    expect((await calls(page, "plugin:opener|open_url")).map((c) => c.args)).toEqual([{ url }]);
    expect(await calls(page, "check_updates")).toHaveLength(1);
    await page.close();
  });

  it("shows nothing when there is no newer version or the check fails", async () => {
    for (const answer of [{ value: null }, { error: "version from manifest: bad" }]) {
      const page = await openPage(h, { answers: { check_updates: answer } });
      await ready(page);
      await expect.poll(async () => (await calls(page, "check_updates")).length).toBe(1);
      await page.clock.runFor(200);
      expect(await page.getByTestId("toast").count()).toBe(0);
      await page.close();
    }
  });
});

describe("outside links", () => {
  it("open in the desktop's browser through the opener, with the locale prefix", async () => {
    const page = await openPage(h, { answers: { get_system_locales: { value: ["uk-UA"] } } });
    await ready(page);
    const before = page.url();
    await page.locator("a[href$='/terms-of-use']").click();
    await page.locator("a[href$='/privacy-notice']").click();
    await page.locator("a[href*='platform-installation-guide']").click();
    expect((await calls(page, "plugin:opener|open_url")).map((c) => c.args.url)).toEqual([
      "https://www.quorvane.com/ua/terms-of-use",
      "https://www.quorvane.com/ua/privacy-notice",
      "https://docs.quorvane.com/documentation/en/platform-installation-guide/about-this-guide",
    ]);
    expect(page.url()).toBe(before);
    // The links leave the terms box as it was.
    expect(await page.locator("input[name=termsAccepted]").isChecked()).toBe(false);
    await page.close();
  });
});
