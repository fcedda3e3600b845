// Starts Debian's Chromium through playwright-core and serves the built page to it from dist/
// by request interception: nothing listens on a port and nothing leaves the machine.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type BrowserContext, type Locator, type Page } from "playwright-core";
import type { CommandName } from "../../src/bridge";
import { expect } from "vitest";
import { installStubBridge, type AnswerScript, type RecordedCall } from "./stub-bridge";
import { defaultAnswers } from "./fixtures";

const DIST = resolve(__dirname, "../../dist");
const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

export interface Harness {
  context: BrowserContext;
  close: () => Promise<void>;
}

export interface BrowserOptions {
  /** Playwright's clock in every page (the default); without it timers, frames and
   *  `performance.now()` are the browser's own, as a test that measures them needs. */
  clock?: boolean;
}

export async function startBrowser(options: BrowserOptions = {}): Promise<Harness> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("frontend/dist is missing: run `npm run build` first");
  const profile = mkdtempSync(join(tmpdir(), "qv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1200, height: 650 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  // Every page runs on Playwright's clock unless `clock: false`: time flows as usual, and a
  // test that must let page time pass moves it with `page.clock.runFor` (timers fire in order,
  // at once) instead of sleeping. The clock belongs to the context, so it is installed once,
  // before any page.
  if (options.clock !== false) await context.clock.install();
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (!url.hostname.endsWith(".qv.test")) return route.abort();
    let path = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
    if (path === "" || path.endsWith("/")) path += "index.html";
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file)) file = join(DIST, "index.html");
    await route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? "text/html", body: readFileSync(file) });
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

let origin = 0;

export interface OpenOptions {
  answers?: AnswerScript;
  colorScheme?: "light" | "dark";
  storage?: Record<string, string>;
  path?: string;
}

/** Opens the page on a fresh origin (fresh storage) with a stub bridge. */
export async function openPage(h: Harness, options: OpenOptions = {}): Promise<Page> {
  const page = await h.context.newPage();
  // A wait for the page (a step, a field, an answer) ends only when the page is stuck: on a
  // machine busy with other work a healthy page can take many seconds.
  page.setDefaultTimeout(60_000);
  page.on("pageerror", (err) => console.error("page error:", err));
  await page.emulateMedia({ colorScheme: options.colorScheme ?? "light", reducedMotion: "reduce" });
  await page.addInitScript(installStubBridge, { ...defaultAnswers(), ...(options.answers ?? {}) });
  if (options.storage) {
    await page.addInitScript((entries: Record<string, string>) => {
      if (sessionStorage.getItem("qv-seeded")) return;
      sessionStorage.setItem("qv-seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.storage);
  }
  origin += 1;
  await page.goto(`http://t${process.pid}-${origin}.qv.test/${options.path ?? ""}`);
  return page;
}

export async function calls(page: Page, cmd?: CommandName): Promise<RecordedCall[]> {
  const all = (await page.evaluate(() => (window as any).__qvCalls)) as RecordedCall[];
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

/**
 * Lets the page's clock run past the pause after which a text field hands what was typed to
 * the wizard (an action or leaving the field hands it over at once): for checks of what follows
 * from a text while its field keeps the focus.
 */
export async function typingPause(page: Page): Promise<void> {
  await page.clock.runFor(250);
}

/** Waits until the wizard has finished its start-up load and shows a step. */
export async function ready(page: Page): Promise<void> {
  await page.locator(".qv-step").first().waitFor();
}

/**
 * Empties and focuses the field, then types the text (an input event a key, as the engine sends
 * them) and, in the same task of the page, clicks `click` or settles the held call `settle` of
 * the stub bridge: the action comes before the field's typing pause, while the text is not
 * handed over yet.
 */
export async function typeInOneTask(
  input: Locator,
  text: string,
  then: { click: Locator } | { settle: CommandName; outcome: { value?: unknown; error?: unknown } },
): Promise<void> {
  await input.fill("");
  await input.focus();
  const button = "click" in then ? await then.click.elementHandle() : null;
  const settle = "settle" in then ? [then.settle, then.outcome] : null;
  await input.evaluate(
    (el: HTMLInputElement, [typed, target, held]) => {
      for (let i = 1; i <= typed.length; i++) {
        el.value = typed.slice(0, i);
        el.dispatchEvent(new InputEvent("input", { bubbles: true, data: typed[i - 1] }));
      }
      if (target) (target as HTMLElement).click();
      if (held) (window as any).__qvSettle(held[0], held[1]);
    },
    [text, button, settle] as const,
  );
}

/** Fills the wizard with the development fill's sample answers and goes on to Review. */
export async function toReviewWithSampleAnswers(page: Page): Promise<void> {
  await ready(page);
  await page.evaluate(() => {
    (window as any).__QV_TEST_HOOKS__ = true;
    window.dispatchEvent(new CustomEvent("qv-test-dev-fill", { detail: { mode: "fresh" } }));
  });
  for (let i = 0; i < 4; i++) {
    const before = await page.locator("h1").textContent();
    await page.getByTestId("next").click();
    await expect.poll(() => page.locator("h1").textContent()).not.toBe(before);
  }
}
