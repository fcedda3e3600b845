// Text the operator changes while a check of the step is on its way: what was typed stays in its
// field, is not marked as checked, and is what the step stores and checks before it is left.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, openPage, ready, startBrowser, typingPause, type Harness } from "./harness";
import type { CommandName } from "../../src/bridge";
import type { Answer, AnswerScript } from "./stub-bridge";

let h: Harness;
beforeAll(async () => {
  h = await startBrowser();
});
afterAll(async () => h?.close());

const next = (page: Page) => page.getByTestId("next").click();
const heading = (page: Page) => page.locator("h1").textContent();
const ok = { status: "success", resources: { cpu: 16, memory_mb: 65536, storage_mb: 512000, total_memory_mb: 65536, total_storage_mb: 512000 } };
const MACHINES = ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.0.1.2"];
const allGood = (extra: string[] = []) => Object.fromEntries([...MACHINES, ...extra].map((a) => [`${a}:22`, ok]));

const baseAnswers = (): AnswerScript => ({
  validate_ssh_private_key_path: { value: null },
  fetch_vm_cluster_resources: { value: allGood() },
  validate_deployment_domain: { value: null },
  validate_smtp_client_values: { value: null },
  validate_cert_manager_data: { value: null },
});

const setAnswer = (page: Page, cmd: CommandName, answer: Answer) =>
  page.evaluate(([c, a]) => ((window as any).__qvAnswers[c as string] = a), [cmd, answer] as const);
const held = (page: Page, cmd: CommandName) => page.evaluate((c) => (window as any).__qvHeld(c) as number, cmd);
const settle = (page: Page, cmd: CommandName, outcome: { value?: unknown; error?: unknown }) =>
  page.evaluate(([c, o]) => (window as any).__qvSettle(c, o), [cmd, outcome] as const);

/**
 * Types `text` into `input` (an input event a key, as the engine sends them) and settles the held
 * call of `cmd` in the same task of the page: the answer comes before the field's typing pause,
 * while the text is not handed over yet.
 */
async function typeThenSettle(input: Locator, text: string, cmd: CommandName, outcome: { value?: unknown; error?: unknown }) {
  await input.fill("");
  await input.focus();
  await input.evaluate(
    (el: HTMLInputElement, [typed, c, o]) => {
      for (let i = 1; i <= typed.length; i++) {
        el.value = typed.slice(0, i);
        el.dispatchEvent(new InputEvent("input", { bubbles: true, data: typed[i - 1] }));
      }
      (window as any).__qvSettle(c, o);
    },
    [text, cmd, outcome] as const,
  );
}

const rows = (page: Page) => page.getByTestId("vm-row");
const rowInput = (page: Page, i: number) => rows(page).nth(i).locator("input");
const rowChecked = (page: Page, i: number) => rows(page).nth(i).locator(".qv-vm-mark--ok").count();
const sentAddresses = async (page: Page) =>
  (await calls(page, "fetch_vm_cluster_resources")).map((c) => (c.args.params as { vm_nodes: { hostname: string }[] }).vm_nodes.map((n) => n.hostname));

async function toInfrastructure(page: Page) {
  await ready(page);
  await page.locator("input[name=termsAccepted]").check();
  await next(page);
  await page.getByText("Select Apps").waitFor();
  await next(page);
  await page.locator("input[name=ssh_user]").fill("ubuntu");
  await page.getByLabel("Private key path").fill("~/.ssh/id_ed25519");
  for (let i = 0; i < MACHINES.length; i++) await rowInput(page, i).fill(MACHINES[i]!);
}

async function toConfiguration(page: Page) {
  await toInfrastructure(page);
  await next(page);
  await page.locator("input[name=domain]").waitFor();
}

async function fillConfiguration(page: Page) {
  await page.locator("input[name=domain]").fill("platform.example.com");
  await page.locator("input[name=noticeEmail]").fill("certs@example.com");
  await page.locator("input[name=cloudflareApiToken]").fill("cf-token");
  await page.locator("input[name=smtpHost]").fill("smtp.example.com");
  await page.locator("input[name=smtpFrom]").fill("no-reply@example.com");
  await page.locator("input[name=firstName]").fill("Ada");
  await page.locator("input[name=lastName]").fill("Lovelace");
  await page.locator("input[name=adminEmail]").fill("ada@example.com");
  await page.locator("input[name=username]").fill("ada");
}

describe("an address changed while its machines are checked", () => {
  it("Validate keeps what was typed, handed over or not, and marks only the rows it checked", async () => {
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { hold: true } } });
    await toInfrastructure(page);
    await page.getByTestId("section-control_plane_nodes").getByRole("button", { name: "Validate" }).click();
    await expect.poll(() => held(page, "fetch_vm_cluster_resources")).toBe(1);
    // Row 1 is handed over while the check runs; row 2 is still being typed when it answers.
    await rowInput(page, 0).fill("10.0.0.9");
    await typingPause(page);
    await typeThenSettle(rowInput(page, 1), "10.0.0.8", "fetch_vm_cluster_resources", { value: allGood() });
    await expect.poll(() => rowChecked(page, 2)).toBe(1);
    expect([await rowInput(page, 0).inputValue(), await rowInput(page, 1).inputValue()]).toEqual(["10.0.0.9", "10.0.0.8"]);
    expect([await rowChecked(page, 0), await rowChecked(page, 1)]).toEqual([0, 0]);
    await typingPause(page);
    expect([await rowInput(page, 0).inputValue(), await rowInput(page, 1).inputValue()]).toEqual(["10.0.0.9", "10.0.0.8"]);
    expect([await rowChecked(page, 0), await rowChecked(page, 1), await rowChecked(page, 2)]).toEqual([0, 0, 1]);
    await page.close();
  });

  it("Next checks an address changed during its check before it leaves, and stores the checked one", async () => {
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { hold: true } } });
    await toInfrastructure(page);
    await next(page);
    await expect.poll(() => held(page, "fetch_vm_cluster_resources")).toBe(2);
    await rowInput(page, 0).fill("10.0.0.9");
    await typingPause(page);
    await setAnswer(page, "fetch_vm_cluster_resources", { value: allGood(["10.0.0.9"]) });
    await settle(page, "fetch_vm_cluster_resources", { value: allGood() });
    await settle(page, "fetch_vm_cluster_resources", { value: allGood() });
    await page.locator("input[name=domain]").waitFor();
    const sent = await sentAddresses(page);
    expect(sent.slice(-2)).toEqual([
      ["10.0.0.9", "10.0.0.2", "10.0.0.3"],
      ["10.0.1.1", "10.0.1.2"],
    ]);
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByText("Connected: 3/3").waitFor();
    expect(await rowInput(page, 0).inputValue()).toBe("10.0.0.9");
    expect(await rowChecked(page, 0)).toBe(1);
    await page.close();
  });
});

describe("text typed while Next's checks run", () => {
  it("is checked before the step is left", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toConfiguration(page);
    await fillConfiguration(page);
    await setAnswer(page, "validate_deployment_domain", { hold: true });
    await next(page);
    await expect.poll(() => held(page, "validate_deployment_domain")).toBe(1);
    await setAnswer(page, "validate_deployment_domain", { error: { hostname: [{ code: "domain_tld", message: "tld", params: {} }] } });
    await typeThenSettle(page.locator("input[name=domain]"), "platform.example.1", "validate_deployment_domain", { value: null });
    await page.getByText("The top-level domain must be letters only (e.g. .com)").waitFor();
    expect(await heading(page)).toBe("Configuration");
    // The field's own check on leaving it, Next's check, and Next's check of the text typed meanwhile.
    const domains = (await calls(page, "validate_deployment_domain")).map((c) => c.args.domain);
    expect(domains.slice(0, 3)).toEqual(["platform.example.com", "platform.example.com", "platform.example.1"]);
    expect(await page.locator("input[name=domain]").inputValue()).toBe("platform.example.1");
    await page.close();
  });
});

describe("the certificate's Validate", () => {
  const refusal = (path: string) => ({
    error: { key_path: [{ code: "cert_key_mismatch", message: `Private key does not belong to the certificate: ${path}`, params: {} }] },
  });

  it("checks the path being typed", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toConfiguration(page);
    await page.getByLabel("Upload existing certificate").check();
    await page.getByLabel("Fullchain certificate file").fill("/etc/tls/fullchain.pem");
    const key = page.getByLabel("Private key file");
    await key.focus();
    const button = await page.getByTestId("upload-card").getByRole("button", { name: "Validate" }).elementHandle();
    await key.evaluate(
      (el: HTMLInputElement, [typed, then]) => {
        for (let i = 1; i <= typed.length; i++) {
          el.value = typed.slice(0, i);
          el.dispatchEvent(new InputEvent("input", { bubbles: true, data: typed[i - 1] }));
        }
        (then as HTMLElement).click();
      },
      ["/etc/tls/key.pem", button!] as const,
    );
    await page.getByRole("status", { name: "Certificate setup verified" }).waitFor();
    const sent = await calls(page, "validate_cert_manager_data");
    expect(sent.map((c) => (c.args as any).config.cert_manager)).toEqual([
      { type: "manual", cert_path: "/etc/tls/fullchain.pem", key_path: "/etc/tls/key.pem" },
    ]);
    await page.close();
  });

  it("a pair refused by its check stays refused after Next with other sections still empty", async () => {
    const page = await openPage(h, { answers: { ...baseAnswers(), validate_cert_manager_data: refusal("/etc/tls/other.key") } });
    await toConfiguration(page);
    await page.getByLabel("Upload existing certificate").check();
    await page.getByLabel("Fullchain certificate file").fill("/etc/tls/fullchain.pem");
    await page.getByLabel("Private key file").fill("/etc/tls/other.key");
    const card = page.getByTestId("upload-card");
    await card.getByRole("button", { name: "Validate" }).click();
    const text = card.getByText("Private key does not belong to the certificate: /etc/tls/other.key");
    await text.waitFor();
    await next(page);
    await page.getByText("Required", { exact: true }).first().waitFor();
    expect(await text.count()).toBe(1);
    // Another key is another pair: its field's text goes.
    await page.getByLabel("Private key file").fill("/etc/tls/key.pem");
    await typingPause(page);
    expect(await text.count()).toBe(0);
    await page.close();
  });
});
