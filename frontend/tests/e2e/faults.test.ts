// Faults found in the real window: what each failure looks like to the operator. With
// QV_SCREENSHOT_DIR set, the views are also written there as pictures.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ANALYTICS, CORE, DATA } from "./fixtures";
import { calls, openPage, ready, startBrowser, toReviewWithSampleAnswers, typingPause, type Harness } from "./harness";
import type { AnswerScript } from "./stub-bridge";

const dir = process.env.QV_SCREENSHOT_DIR;
let h: Harness;
beforeAll(async () => {
  if (dir) mkdirSync(dir, { recursive: true });
  h = await startBrowser();
});
afterAll(async () => h?.close());

const shot = async (page: Page, name: string) => {
  if (dir) await page.screenshot({ path: join(dir, `${name}.png`) });
};
const next = (page: Page) => page.getByTestId("next").click();
const ok = () => ({ status: "success", resources: { cpu: 16, memory_mb: 65536, storage_mb: 512000, total_memory_mb: 65536, total_storage_mb: 512000 } });
const fail = (cause: string) => ({ status: "error", message: `probe failed (${cause})`, cause });
const ADDRESSES = ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.0.1.2"];

const baseAnswers = (): AnswerScript => ({
  validate_ssh_private_key_path: { value: null },
  fetch_vm_cluster_resources: { value: Object.fromEntries(ADDRESSES.map((a) => [`${a}:22`, ok()])) },
  validate_deployment_domain: { value: null },
  validate_smtp_client_values: { value: null },
  validate_cert_manager_data: { value: null },
});

async function toInfrastructure(page: Page) {
  await ready(page);
  await page.locator("input[name=termsAccepted]").check();
  await next(page);
  await page.locator(".qv-modules").waitFor();
  await next(page);
  await page.locator("input[name=ssh_user]").waitFor();
}

async function fillSsh(page: Page) {
  await page.locator("input[name=ssh_user]").fill("ubuntu");
  await page.locator(".qv-file-path input").first().fill("~/.ssh/id_ed25519");
}

async function fillMachines(page: Page, addresses = ADDRESSES) {
  const inputs = page.getByTestId("vm-row").locator("input");
  for (let i = 0; i < addresses.length; i++) await inputs.nth(i).fill(addresses[i]!);
}

const rowTexts = (page: Page) => page.getByTestId("vm-row").locator(".omk-field__error").allTextContents();

describe("machine check", () => {
  it("shows the cause each failed machine's answer carries, and the fixed text without one", async () => {
    const answer = {
      "10.0.0.1:22": fail("connection_refused"),
      "10.0.0.2:22": fail("auth_failed"),
      "10.0.0.3:22": fail("key_passphrase"),
      "10.0.1.1:22": fail("timeout"),
      "10.0.1.2:22": { status: "error", message: "something else" },
    };
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { value: answer } } });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await next(page);
    await page.getByText("Connection refused: is SSH running on this port?").waitFor();
    expect(await rowTexts(page)).toEqual([
      "Connection refused: is SSH running on this port?",
      "Login refused: check the SSH user and that the key is authorized on the machine",
      "Wrong or missing private key password",
      "No answer in time: check the address, the port and the firewall",
      "Can't connect to VM",
    ]);
    await page.locator(".qv-step-container").evaluate((el) => el.scrollTo(0, 300));
    await shot(page, "faults-machine-causes-1");
    // The worker rows (the time-out among them) sit below the fold.
    await page.getByTestId("section-worker_nodes").evaluate((el) => el.scrollIntoView({ block: "center" }));
    await shot(page, "faults-machine-causes-1-workers");
    // The other causes, on a second check.
    const more = {
      "10.0.0.1:22": fail("unreachable"),
      "10.0.0.2:22": fail("host_key_rejected"),
      "10.0.0.3:22": fail("key_format"),
      "10.0.1.1:22": fail("command_failed"),
      "10.0.1.2:22": ok(),
    };
    await page.evaluate((a) => ((window as any).__qvAnswers.fetch_vm_cluster_resources = { value: a }), more);
    await next(page);
    await page.getByText("Machine not reachable: check the address and the network").waitFor();
    expect(await rowTexts(page)).toEqual([
      "Machine not reachable: check the address and the network",
      "The machine's host key has changed since the last connection",
      "The key file is not a private key (is it the .pub file?)",
      "Logged in, but the machine's resources could not be read",
    ]);
    await page.locator(".qv-step-container").evaluate((el) => el.scrollTo(0, 300));
    await shot(page, "faults-machine-causes-2");
    await page.close();
  });

  it("refuses a host name at its row before any request, and the placeholder shows both address forms", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toInfrastructure(page);
    expect(await page.getByTestId("vm-row").locator("input").first().getAttribute("placeholder")).toBe("10.0.0.10 or [fd00::10]");
    await fillSsh(page);
    await fillMachines(page, ["10.0.0.1", "vm-1.example.com", "[fd00::3]", "10.0.1.1", "fd00::5"]);
    await next(page);
    const text = "Enter an IP address: IPv4 (10.0.0.10) or IPv6 in brackets ([fd00::10]). Host names are not accepted.";
    await page.getByText(text).first().waitFor();
    const errors = page.getByTestId("vm-row").locator(".omk-field__error");
    expect(await errors.allTextContents()).toEqual([text, text]);
    expect(await calls(page, "fetch_vm_cluster_resources")).toHaveLength(0);
    await page.close();
  });

  it("refuses letters in the SSH port at the field and sends nothing; a public key file shows the check's text", async () => {
    const page = await openPage(h, {
      answers: {
        ...baseAnswers(),
        validate_ssh_private_key_path: {
          error: {
            path: [
              {
                code: "not_a_private_key",
                message: "This is a public key, not a private key: /home/op/.ssh/id_ed25519.pub (choose the file without .pub)",
                params: {},
              },
            ],
          },
        },
      },
    });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    const port = page.locator("input[name=ssh_port]");
    await port.fill("22a");
    await typingPause(page);
    const portField = page.locator(".omk-field", { has: port });
    expect(await portField.locator(".omk-field__error").textContent()).toBe("Enter a port number from 1 to 65535");
    await next(page);
    expect(await calls(page, "fetch_vm_cluster_resources")).toHaveLength(0);
    for (const bad of ["0", "65536", " 22", "+22"]) {
      await port.fill(bad);
      await typingPause(page);
      expect(await portField.locator(".omk-field__error").count(), bad).toBe(1);
    }
    await port.fill("2222");
    await typingPause(page);
    expect(await portField.locator(".omk-field__error").count()).toBe(0);
    await page.locator(".qv-file-path input").first().fill("~/.ssh/id_ed25519.pub");
    await page.locator(".qv-file-path input").first().blur();
    await page.getByText("This is a public key, not a private key: /home/op/.ssh/id_ed25519.pub (choose the file without .pub)").waitFor();
    await page.close();
  });

  it("brings the first error after Next into view", async () => {
    const answer = { ...Object.fromEntries(ADDRESSES.map((a) => [`${a}:22`, ok()])), "10.0.1.2:22": fail("timeout") };
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { value: answer } } });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await page.locator(".qv-step-container").evaluate((el) => el.scrollTo(0, 0));
    await next(page);
    const error = page.getByText("No answer in time: check the address, the port and the firewall");
    await error.waitFor();
    await expect
      .poll(() =>
        error.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return r.top >= 0 && r.bottom <= window.innerHeight;
        }),
      )
      .toBe(true);
    await page.close();
  });
});

describe("machine list", () => {
  it.each([
    [
      "a worker that is a control-plane machine",
      ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.0.0.2"],
      4,
      "This address is already listed as control-plane machine 2",
    ],
    [
      "two workers in two IPv6 spellings",
      ["10.0.0.1", "10.0.0.2", "10.0.0.3", "[fd00::1]", "[FD00:0:0::1]"],
      4,
      "This address is already listed as worker machine 1",
    ],
    [
      "two control-plane machines",
      ["10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.1.1", "10.0.1.2"],
      2,
      "This address is already listed as control-plane machine 1",
    ],
  ])("refuses %s on the later row, before any request", async (_, addresses, row, text) => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page, addresses);
    await next(page);
    const rows = page.getByTestId("vm-row");
    await rows.nth(row).locator(".omk-field__error").waitFor();
    expect(await rows.nth(row).locator(".omk-field__error").textContent()).toBe(text);
    expect(await rowTexts(page)).toEqual([text]);
    // The section's own check refuses it too.
    const section = row < 3 ? "section-control_plane_nodes" : "section-worker_nodes";
    await page.getByTestId(section).getByRole("button", { name: "Validate" }).click();
    await page.clock.runFor(200);
    expect(await rowTexts(page)).toEqual([text]);
    expect(await calls(page, "fetch_vm_cluster_resources")).toHaveLength(0);
    expect(await page.locator("h1").textContent()).toBe("Infrastructure");
    if (row === 4 && addresses[4] === "10.0.0.2") {
      await rows.nth(row).evaluate((el) => el.scrollIntoView({ block: "center" }));
      await shot(page, "faults-duplicate-address-en");
    }
    await page.close();
  });

  it("Validate with a bad key path brings the key field into view and focuses it", async () => {
    const page = await openPage(h, {
      answers: {
        ...baseAnswers(),
        validate_ssh_private_key_path: { error: { path: [{ code: "not_found", message: "Key file not found: /home/op/.ssh/nope", params: {} }] } },
      },
    });
    await toInfrastructure(page);
    await page.locator("input[name=ssh_user]").fill("ubuntu");
    const key = page.locator(".qv-file-path input").first();
    await key.fill("~/.ssh/nope");
    await fillMachines(page);
    for (const section of ["section-worker_nodes", "section-control_plane_nodes"]) {
      await page.locator(".qv-step-container").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.getByTestId("section-worker_nodes").getByRole("button", { name: "Add VM" }).focus();
      await page.getByTestId(section).getByRole("button", { name: "Validate" }).click();
      await page.getByText("Key file not found: /home/op/.ssh/nope").waitFor();
      await expect.poll(() => key.evaluate((el) => el === document.activeElement)).toBe(true);
      await expect
        .poll(() =>
          key.evaluate((el) => {
            const r = el.getBoundingClientRect();
            return r.top >= 0 && r.bottom <= window.innerHeight;
          }),
        )
        .toBe(true);
    }
    expect(await calls(page, "fetch_vm_cluster_resources")).toHaveLength(0);
    await page.close();
  });

  it("a changed SSH setting clears the row texts and the request text together with the marks", async () => {
    const refused = Object.fromEntries(ADDRESSES.map((a) => [`${a}:22`, fail("connection_refused")]));
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { value: refused } } });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await page.getByTestId("section-control_plane_nodes").getByRole("button", { name: "Validate" }).click();
    await page.getByText("Connected: 0/3").waitFor();
    expect(await rowTexts(page)).toHaveLength(3);
    await page.locator("input[name=ssh_port]").fill("2222");
    await typingPause(page);
    expect(await page.getByText("Connected: 0/3").count()).toBe(0);
    expect(await page.locator(".qv-vm-mark").count()).toBe(0);
    expect(await rowTexts(page)).toEqual([]);

    // A request that fails as a whole: its text goes with the change too.
    await page.evaluate(() => ((window as any).__qvAnswers.fetch_vm_cluster_resources = { error: "Failed to read the key file" }));
    await page.getByTestId("section-worker_nodes").getByRole("button", { name: "Validate" }).click();
    const request = page.getByTestId("section-worker_nodes").locator(".qv-section-alert");
    await request.waitFor();
    await page.locator("input[name=ssh_user]").fill("root");
    await typingPause(page);
    expect(await request.count()).toBe(0);
    await page.close();
  });
});

describe("figures and words", () => {
  it("shows every processor figure exactly and in cores: cards, summary and hints agree", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await ready(page);
    await page.locator("input[name=termsAccepted]").check();
    await next(page);
    await page.locator(".qv-modules").waitFor();
    await page.getByRole("button", { name: "Analytics" }).click(); // with the Data Platform it needs
    const card = (id: string) => page.getByTestId(`module-${id}`).locator(".qv-module__resources").first();
    expect(await card(CORE).textContent()).toContain("4 cores");
    expect(await card(DATA).textContent()).toContain("4.5 cores"); // 2.5 and its three children
    expect(await card(ANALYTICS).textContent()).toContain("1.2 cores");
    const summary = page.getByTestId("modules-summary");
    const lines = await summary.locator(".qv-summary__module-res").allTextContents();
    expect(lines).toEqual(["4 cores, 8 GB, 50 GB", "4.5 cores, 10.5 GB, 107 GB", "1.2 cores, 3 GB, 20 GB"]);
    const cpu = summary.locator(".qv-summary__row", { hasText: "CPU" });
    expect(await cpu.locator(".qv-summary__value").textContent()).toBe("9.7 cores");
    await shot(page, "faults-apps-figures-en");

    await next(page);
    await page.locator("input[name=ssh_user]").waitFor();
    expect(await page.getByTestId("section-worker_nodes").locator(".qv-card-hint").textContent()).toContain(
      "The selected apps require 9.7 cores, 21.5 GB RAM, and 177 GB storage in total.",
    );
    expect(await page.getByTestId("section-control_plane_nodes").locator(".qv-card-hint").textContent()).toContain(
      "Minimal requirements for each machine: 2 cores, 4 GB RAM, and 4 GB storage.",
    );
    await page.close();
  });

  it("the summary panel shows the deployment domain only while its field is not marked invalid", async () => {
    const page = await openPage(h, {
      answers: { ...baseAnswers(), validate_deployment_domain: { error: { hostname: [{ code: "invalid_characters", message: "bad", params: {} }] } } },
    });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await next(page);
    const domain = page.locator("input[name=domain]");
    await domain.waitFor();
    const summaryDomain = page.getByTestId("modules-summary").locator(".qv-summary__row", { hasText: "Domain" });
    await domain.fill("bad_domain!.example");
    await domain.blur();
    await page.locator(".omk-field--error", { has: domain }).waitFor();
    expect(await summaryDomain.count()).toBe(0);
    // Next marks it as well: still not shown.
    await next(page);
    await page.clock.runFor(200);
    expect(await summaryDomain.count()).toBe(0);
    await page.evaluate(() => ((window as any).__qvAnswers.validate_deployment_domain = { value: null }));
    await domain.fill("platform.example.com");
    expect(await summaryDomain.locator(".qv-summary__value").textContent()).toBe("platform.example.com");
    await domain.blur();
    await page.clock.runFor(200);
    expect(await summaryDomain.locator(".qv-summary__value").textContent()).toBe("platform.example.com");
    await page.close();
  });
});

describe("configuration import", () => {
  it("drops the errors of the answers it replaces", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toInfrastructure(page);
    await next(page);
    await page.getByText("Required").first().waitFor();
    await page.getByRole("button", { name: "Back" }).click();
    await page.locator(".qv-modules").waitFor();
    const file = `settings:\n  name: ""\n  env: ""\n  ssh: {user: ops, public_key: {path: ""}, private_key: {path: "~/.ssh/id_rsa"}}\nproducts:\n  bundles_to_install: ["${CORE}"]\n`;
    await page.getByTestId("import-config-input").setInputFiles({ name: "config.yaml", mimeType: "application/yaml", buffer: Buffer.from(file) });
    await page.getByTestId("toast").waitFor();
    await next(page);
    await page.locator("input[name=ssh_user]").waitFor();
    expect(await page.locator("input[name=ssh_user]").inputValue()).toBe("ops");
    expect(await page.locator(".qv-step-container .omk-field__error").count()).toBe(0);
    await page.close();
  });
});

describe("right to left", () => {
  it("keeps paths, addresses and ports in their own reading order in Arabic", async () => {
    const page = await openPage(h, { answers: baseAnswers(), storage: { "installer.locale": "ar" } });
    await toInfrastructure(page);
    await fillSsh(page);
    await page.getByTestId("vm-row").locator("input").first().fill("10.0.0.1");
    await page.locator("input[name=ssh_port]").fill("2222");
    expect(await page.locator("html").getAttribute("dir")).toBe("rtl");
    for (const input of [
      page.locator(".qv-file-path input").first(),
      page.getByTestId("vm-row").locator("input").first(),
      page.locator("input[name=ssh_port]"),
    ]) {
      expect(await input.evaluate((el) => getComputedStyle(el).direction)).toBe("ltr");
    }
    await shot(page, "faults-arabic-infrastructure");
    await page.getByTestId("section-control_plane_nodes").evaluate((el) => el.scrollIntoView({ block: "start" }));
    await shot(page, "faults-arabic-infrastructure-machines");
    if (dir)
      await page
        .locator(".qv-card-hint")
        .first()
        .screenshot({ path: join(dir, "faults-arabic-machine-hint.png") });
    await page.close();
  });
});

describe("right to left, Review", () => {
  it("the apps table reads each figure before its unit, as the summary does", async () => {
    const page = await openPage(h, { answers: baseAnswers(), storage: { "installer.locale": "ar" } });
    await toReviewWithSampleAnswers(page);
    const table = page.getByTestId("apps-table");
    await table.waitFor();
    // Where the figure's first digit and the unit's last letter stand, left to right, in each cell with a size.
    const cells = await table.evaluate((el) =>
      [...el.querySelectorAll("td")]
        .filter((td) => /\d\s*[MG]B/.test(td.textContent ?? ""))
        .map((td) => {
          const node = [...td.childNodes].find((n) => /[MG]B/.test(n.textContent ?? ""))!;
          const text = node.textContent!;
          const x = (i: number) => {
            const r = document.createRange();
            r.setStart(node, i);
            r.setEnd(node, i + 1);
            return r.getBoundingClientRect().left;
          };
          return { text, digit: x(text.search(/\d/)), unit: x(text.lastIndexOf("B")) };
        }),
    );
    expect(cells.length).toBeGreaterThanOrEqual(4);
    for (const cell of cells) expect(cell.digit, cell.text).toBeLessThan(cell.unit);
    await shot(page, "faults-arabic-review");
    await page.close();
  });
});

describe("certificate cards", () => {
  async function toConfiguration(page: Page) {
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await next(page);
    await page.locator("input[name=domain]").waitFor();
  }

  it("the DNS card says only that its fields are filled; the HTTP-01 error stays out of the upload card", async () => {
    const page = await openPage(h, {
      answers: {
        ...baseAnswers(),
        validate_cert_manager_data: { error: { http01: [{ code: "http01_validation_failed", message: "port 80 is not reachable", params: {} }] } },
      },
    });
    await toConfiguration(page);
    await page.locator("input[name=cloudflareApiToken]").fill("token");
    await page.getByTestId("dns-card").getByRole("button", { name: "Validate" }).click();
    await page.getByTestId("dns-fields-complete").waitFor();
    expect(await page.getByTestId("dns-card").textContent()).not.toContain("Verified");
    expect(await calls(page, "validate_cert_manager_data")).toHaveLength(0);
    await page.locator("input[name=certificateMethod][value=automatic-http]").check();
    await page.getByTestId("http-card").getByRole("button", { name: "Validate" }).click();
    await page.getByTestId("http-card").getByText("port 80 is not reachable").waitFor();
    await page.locator("input[name=certificateMethod][value=manual]").check();
    await page.getByTestId("upload-card").waitFor();
    expect(await page.getByTestId("upload-card").textContent()).not.toContain("port 80 is not reachable");
    await page.close();
  });

  it("the DNS provider card keeps its title on one line after Validate, also at the smallest window", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toConfiguration(page);
    await page.locator("input[name=cloudflareApiToken]").fill("token");
    const title = page.getByTestId("dns-card").locator(".omk-card__title");
    const lines = () => title.evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
    await page.getByTestId("dns-card").getByRole("button", { name: "Validate" }).click();
    await page.getByTestId("dns-fields-complete").waitFor();
    for (const [width, height] of [
      [1200, 650],
      [960, 600],
    ]) {
      await page.setViewportSize({ width: width!, height: height! });
      expect(await lines(), `${width}`).toBe(1);
    }
    await page.close();
  });

  it("keeps both upload paths when they change before the page draws again", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toConfiguration(page);
    await page.locator("input[name=certificateMethod][value=manual]").check();
    const inputs = page.getByTestId("upload-card").locator(".qv-file-path input");
    await expect.poll(() => inputs.count()).toBe(2);
    // Both fields change in one task, as a paste into one and a file dialog's answer into the other can.
    await inputs.first().evaluate((first) => {
      const [cert, key] = [...first.closest("[data-testid=upload-card]")!.querySelectorAll<HTMLInputElement>(".qv-file-path input")];
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      for (const [input, value] of [
        [cert!, "/etc/tls/site.crt"],
        [key!, "/etc/tls/site.key"],
      ] as const) {
        setter.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }
    });
    await expect.poll(() => inputs.evaluateAll((all) => all.map((i) => (i as HTMLInputElement).value))).toEqual(["/etc/tls/site.crt", "/etc/tls/site.key"]);
    await page.close();
  });
});

describe("a later run", () => {
  const node = (hostname: string) => ({ hostname, ssh_port: 22, ssh_user: "ubuntu" });
  const storedRun = (cert_manager: Record<string, unknown>) => ({
    settings: {
      name: "",
      env: "",
      global: { hostname: "platform.example.com" },
      ssh: { user: "ubuntu", public_key: { path: "" }, private_key: { path: "~/.ssh/id_rsa" } },
    },
    infrastructure: {
      type: "k8s_installation",
      kuberenetes_cluster: { control_plane_nodes: ADDRESSES.slice(0, 3).map(node), worker_nodes: ADDRESSES.slice(3).map(node) },
    },
    products: { bundles_to_install: [CORE] },
    cert_manager,
    platform_core: {
      smtpClient: { host: "smtp.example.com", port: 465, from: "no-reply@example.com", username: "", password: "", useSsl: true },
      admin_user: { username: "ada", first_name: "Ada", last_name: "Lovelace", email: "ada@example.com" },
    },
  });

  it("says why the configuration is locked and what can still be done, after a run that stopped and after a completed one", async () => {
    const stored = storedRun({ type: "manual", cert_path: "/etc/tls/full.pem", key_path: "/etc/tls/key.pem" });
    for (const [lastRun, text, name] of [
      [
        { status: "failed", step: { id: "rke2", name: "Provision Kubernetes cluster (RKE2)" } },
        "These settings come from the earlier installation and cannot be changed here. You can check them with Validate and continue to retry the installation.",
        "faults-configuration-locked",
      ],
      [
        null,
        "These settings come from the earlier installation and cannot be changed here. You can check them with Validate and continue to install the selected apps.",
        "faults-configuration-locked-completed",
      ],
    ] as const) {
      const page = await openPage(h, {
        answers: { ...baseAnswers(), first_time_installation: { value: false }, get_config: { value: stored }, get_last_run: { value: lastRun } },
      });
      await toInfrastructure(page);
      await next(page);
      const notice = page.getByTestId("configuration-locked");
      await notice.waitFor();
      expect(await notice.textContent()).toBe(text);
      expect(await page.locator("input[name=domain]").isDisabled()).toBe(true);
      await shot(page, name);
      await page.close();
    }
  });

  it("the locked DNS provider is greyed as the other locked fields are", async () => {
    const stored = storedRun({ type: "dns01", provider: "cloudflare", email: "certs@example.com", credentials: { "api-token": "t0ken" } });
    const page = await openPage(h, { answers: { ...baseAnswers(), first_time_installation: { value: false }, get_config: { value: stored } } });
    await toInfrastructure(page);
    await next(page);
    await page.getByTestId("configuration-locked").waitFor();
    const look = (selector: string) =>
      page.locator(selector).evaluate((control) => {
        const frame = control.closest(".omk-select, .omk-input")!;
        return {
          disabled: (control as HTMLInputElement).disabled,
          frame: getComputedStyle(frame).backgroundColor,
          text: getComputedStyle(control).color,
          cursor: getComputedStyle(control).cursor,
        };
      });
    const input = await look("input[name=domain]");
    expect(input.disabled).toBe(true);
    expect(await look("select[name=dnsProvider]")).toEqual(input);
    await page.close();
  });

  it("a first installation shows no lock notice", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await next(page);
    await page.locator("input[name=domain]").waitFor();
    expect(await page.getByTestId("configuration-locked").count()).toBe(0);
    await page.close();
  });
});

describe("keyboard", () => {
  it("a field reached with Tab comes wholly into view above the footer, at the window's smallest size", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await page.setViewportSize({ width: 960, height: 600 });
    await ready(page);
    await page.evaluate(() => {
      (window as any).__QV_TEST_HOOKS__ = true;
      window.dispatchEvent(new CustomEvent("qv-test-dev-fill", { detail: { mode: "fresh" } }));
    });
    const cut: string[] = [];
    for (const title of ["Welcome", "Select Apps", "Infrastructure", "Configuration"]) {
      await page.locator("h1", { hasText: title }).waitFor();
      await page.locator("h1").click();
      // Forward through the step until the focus reaches the footer.
      for (let i = 0; i < 80; i++) {
        await page.keyboard.press("Tab");
        const seen = await page.evaluate(() => {
          const focused = document.activeElement as HTMLElement;
          const step = document.querySelector(".qv-step-container")!;
          if (!step.contains(focused)) return null;
          const field = (focused.closest(".omk-field") ?? focused).getBoundingClientRect();
          const view = step.getBoundingClientRect();
          const footer = document.querySelector(".qv-footer")!.getBoundingClientRect();
          const name = focused.getAttribute("name") ?? focused.getAttribute("aria-label") ?? focused.textContent?.trim().slice(0, 30);
          return { name: `${focused.tagName.toLowerCase()} ${name}`, inView: field.top >= view.top && field.bottom <= footer.top };
        });
        if (seen === null) break;
        if (!seen.inView) cut.push(`${title}: ${seen.name}`);
      }
      await next(page);
    }
    expect(cut).toEqual([]);
    await page.close();
  });
});

describe("the step's box", () => {
  // A key typed in a field lays out and repaints only the step while its box holds size and
  // layout containment, and only its card while the card holds paint containment; neither may
  // shrink, cut or move what the step shows.
  it.each(["en", "ar"])(
    "%s at 1200x650: every step keeps its containment, fills the room above the footer and scrolls to its end; the telemetry notice covers the window",
    async (language) => {
      const page = await openPage(h, { storage: { "installer.locale": language }, answers: { ...baseAnswers(), install: { hold: true } } });
      await ready(page);
      await page.evaluate(() => {
        (window as any).__QV_TEST_HOOKS__ = true;
        window.dispatchEvent(new CustomEvent("qv-test-dev-fill", { detail: { mode: "fresh" } }));
      });
      await page.locator("input[name=termsAccepted]:checked").waitFor();
      const look = () =>
        page.evaluate(() => {
          const box = document.querySelector(".qv-step-container") as HTMLElement;
          const contain = getComputedStyle(box).contain;
          const room = document.querySelector(".qv-footer")?.getBoundingClientRect().top ?? window.innerHeight;
          box.scrollTo(0, 1e6);
          const end = box.lastElementChild!.getBoundingClientRect().bottom + parseFloat(getComputedStyle(box).paddingBottom);
          const r = box.getBoundingClientRect();
          box.scrollTo(0, 0);
          return {
            contained: contain === "strict" || (contain.includes("size") && contain.includes("layout")),
            cardsContained: [...box.querySelectorAll(".omk-card")].every((c) => /strict|content|paint/.test(getComputedStyle(c).contain)),
            fillsTheRoom: r.top === 0 && Math.abs(r.bottom - room) < 1,
            endInView: end <= r.bottom + 1,
            sideways: box.scrollWidth > box.clientWidth + 1,
          };
        });
      const good = { contained: true, cardsContained: true, fillsTheRoom: true, endInView: true, sideways: false };
      const seen: Record<string, unknown> = {};
      const expected: Record<string, unknown> = {};
      const step = async (name: string) => {
        seen[name] = await look();
        expected[name] = good;
      };

      await step("welcome");
      await page.locator(".qv-step .omk-link-button").click();
      const backdrop = page.locator(".omk-modal__backdrop");
      await backdrop.waitFor();
      seen["notice"] = await backdrop.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const next = document.querySelector("[data-testid=next]")!.getBoundingClientRect();
        const over = document.elementFromPoint(next.left + next.width / 2, next.top + next.height / 2);
        return { box: [r.left, r.top, r.width, r.height], coversTheFooter: el.contains(over) };
      });
      expected["notice"] = { box: [0, 0, 1200, 650], coversTheFooter: true };
      await page.keyboard.press("Escape");
      await backdrop.waitFor({ state: "detached" });
      for (const [name, ready] of [
        ["apps", ".qv-modules"],
        ["infrastructure", "input[name=ssh_user]"],
        ["configuration", "input[name=firstName]"],
        ["review", ".qv-footer__end button:nth-child(2)"],
      ] as const) {
        await next(page);
        await page.locator(ready).first().waitFor();
        await step(name);
      }
      await page.locator(".qv-footer__end button").last().click();
      await page.getByTestId("install-page").waitFor();
      await step("install");
      expect(seen).toEqual(expected);
      await page.close();
    },
  );
});
