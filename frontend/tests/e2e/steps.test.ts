import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CORE } from "./fixtures";
import { calls, openPage, ready, startBrowser, typeInOneTask, typingPause, type Harness } from "./harness";
import type { CommandName } from "../../src/bridge";
import type { Answer, AnswerScript } from "./stub-bridge";

let h: Harness;
beforeAll(async () => {
  h = await startBrowser();
});
afterAll(async () => h?.close());

const next = (page: Page) => page.getByTestId("next").click();
const heading = (page: Page) => page.locator("h1").textContent();

const ok = (cpu = 16, mem = 65536, disk = 512000) => ({
  status: "success",
  resources: { cpu, memory_mb: mem, storage_mb: disk, total_memory_mb: mem, total_storage_mb: disk },
});

const allGood = (port = "22") => Object.fromEntries(["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.0.1.2"].map((a) => [`${a}:${port}`, ok()]));

async function toInfrastructure(page: Page) {
  await ready(page);
  await page.locator("input[name=termsAccepted]").check();
  await next(page);
  await page.getByText("Select Apps").waitFor();
  await next(page);
  await page.getByText("SSH Credentials").waitFor();
}

async function fillMachines(page: Page, addresses = ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.0.1.2"]) {
  const inputs = page.getByTestId("vm-row").locator("input");
  for (let i = 0; i < addresses.length; i++) await inputs.nth(i).fill(addresses[i]!);
}

async function fillSsh(page: Page, port?: string) {
  await page.locator("input[name=ssh_user]").fill("ubuntu");
  await page.getByLabel("Private key path").fill("~/.ssh/id_ed25519");
  if (port !== undefined) await page.locator("input[name=ssh_port]").fill(port);
}

async function setAnswer(page: Page, cmd: CommandName, answer: Answer) {
  await page.evaluate(([c, a]) => ((window as any).__qvAnswers[c as string] = a), [cmd, answer] as const);
}

const baseAnswers = (): AnswerScript => ({
  validate_ssh_private_key_path: { value: null },
  fetch_vm_cluster_resources: { value: allGood() },
  validate_deployment_domain: { value: null },
  validate_smtp_client_values: { value: null },
  validate_cert_manager_data: { value: null },
});

describe("infrastructure", () => {
  it("shows three and two empty rows; Next with empty SSH fields shows Required and sends nothing", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toInfrastructure(page);
    expect(await page.getByTestId("section-control_plane_nodes").getByTestId("vm-row").count()).toBe(3);
    expect(await page.getByTestId("section-worker_nodes").getByTestId("vm-row").count()).toBe(2);
    await next(page);
    expect(await page.getByText("Required", { exact: true }).count()).toBe(2);
    expect(await calls(page, "fetch_vm_cluster_resources")).toHaveLength(0);
    expect(await calls(page, "validate_ssh_private_key_path")).toHaveLength(0);
    // Typing in a field removes its error.
    await page.locator("input[name=ssh_user]").fill("ubuntu");
    await typingPause(page);
    expect(await page.getByText("Required", { exact: true }).count()).toBe(1);
    await page.close();
  });

  it("with SSH filled and the rows empty, sends two empty requests and marks the five rows", async () => {
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { value: {} } } });
    await toInfrastructure(page);
    await fillSsh(page);
    await next(page);
    await page.getByText("Field is required").first().waitFor();
    expect(await page.getByText("Field is required").count()).toBe(5);
    const requests = await calls(page, "fetch_vm_cluster_resources");
    expect(requests.map((c) => (c.args.params as any).vm_nodes)).toEqual([[], []]);
    expect(await heading(page)).toBe("Infrastructure");
    await page.close();
  });

  it("sends the port as text and keys the results by address:port; the key check runs on blur", async () => {
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { value: allGood("2222") } } });
    await toInfrastructure(page);
    await fillSsh(page, "2222");
    await fillMachines(page);
    await page.getByTestId("section-control_plane_nodes").getByRole("button", { name: "Validate" }).click();
    await page.getByText("Connected: 3/3").waitFor();
    const [request] = await calls(page, "fetch_vm_cluster_resources");
    expect(request!.args).toEqual({
      params: {
        vm_nodes: [{ hostname: "10.0.0.1" }, { hostname: "10.0.0.2" }, { hostname: "10.0.0.3" }],
        ssh_user: "ubuntu",
        ssh_private_key_path: "~/.ssh/id_ed25519",
        ssh_private_key_password: null,
        ssh_port: "2222",
      },
    });
    expect(await page.getByRole("img", { name: "Connected" }).count()).toBe(3);
    // Leaving the key field ran the check with the trimmed path.
    expect((await calls(page, "validate_ssh_private_key_path")).map((c) => c.args)).toContainEqual({ path: "~/.ssh/id_ed25519" });
    // Any SSH change removes every result.
    await page.locator("input[name=ssh_user]").fill("root");
    await typingPause(page);
    expect(await page.getByText("Connected: 3/3").count()).toBe(0);
    expect(await page.getByRole("img", { name: "Connected" }).count()).toBe(0);
    await page.close();
  });

  it("a rejected key path shows the back end's first message, and Next refuses with it", async () => {
    const page = await openPage(h, {
      answers: {
        ...baseAnswers(),
        validate_ssh_private_key_path: { error: { path: [{ code: "path_does_not_exist", message: "Key file not found: /nope", params: { path: "/nope" } }] } },
      },
    });
    await toInfrastructure(page);
    await page.locator("input[name=ssh_user]").fill("ubuntu");
    await page.getByLabel("Private key path").fill("/nope");
    await page.getByLabel("Private key path").blur();
    await page.getByText("Key file not found: /nope").waitFor();
    await page.getByLabel("Private key path").fill("/nope2");
    await typingPause(page);
    expect(await page.getByText("Key file not found: /nope").count()).toBe(0);
    await next(page);
    await page.getByText("Key file not found: /nope").waitFor();
    expect(await calls(page, "fetch_vm_cluster_resources")).toHaveLength(0);
    await page.close();
  });

  it("failed machines say so; an unreachable request shows its text; Next moves on when all pass", async () => {
    const bad = { ...allGood(), "10.0.1.2:22": { status: "error", message: "connection refused" } };
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { value: bad } } });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await next(page);
    await page.getByText("Can't connect to VM").waitFor();
    expect(await page.getByTestId("modules-summary").textContent()).toContain("All VMs must pass the connectivity check");
    expect(await page.getByText("Connected: 1/2").count()).toBe(1);
    await setAnswer(page, "fetch_vm_cluster_resources", { error: "Invalid socket address: 'vm-1:22'" });
    await next(page);
    expect(await page.getByText("Invalid socket address: 'vm-1:22'").count()).toBe(2);
    expect(await page.getByTestId("modules-summary").textContent()).toContain("Could not reach the VMs");
    await setAnswer(page, "fetch_vm_cluster_resources", { value: allGood() });
    await next(page);
    await page.getByText("Deployment domain", { exact: true }).first().waitFor();
    expect(await heading(page)).toBe("Configuration");
    await page.close();
  });

  it("refuses machines without enough free memory for the apps", async () => {
    const small = Object.fromEntries(
      Object.keys(allGood()).map((k) => [
        k,
        { status: "success", resources: { cpu: 8, memory_mb: 100, storage_mb: 100000, total_memory_mb: 65536, total_storage_mb: 100000 } },
      ]),
    );
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { value: small } } });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await next(page);
    await page.getByText("Insufficient resources for the selected modules").waitFor();
    expect(await heading(page)).toBe("Infrastructure");
    await page.close();
  });

  it("Browse fills the key path from the native dialog and checks it; a cancelled dialog changes nothing", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toInfrastructure(page);
    const browse = page.getByRole("button", { name: "Browse" });
    await browse.click();
    await page.waitForFunction(() => (window as any).__qvCalls.some((c: any) => c.cmd === "plugin:dialog|open"));
    expect(await page.getByLabel("Private key path").inputValue()).toBe("");
    expect(await calls(page, "validate_ssh_private_key_path")).toHaveLength(0);
    await setAnswer(page, "plugin:dialog|open", { value: "/home/op/.ssh/id_rsa" });
    await browse.click();
    await page.waitForFunction(() => (window as any).__qvCalls.some((c: any) => c.cmd === "validate_ssh_private_key_path"));
    expect(await page.getByLabel("Private key path").inputValue()).toBe("/home/op/.ssh/id_rsa");
    // The key dialog opens in ~/.ssh (the shell falls back to the home folder without it).
    expect((await calls(page, "plugin:dialog|open"))[0]!.args).toEqual({ options: { multiple: false, directory: false, defaultPath: "~/.ssh" } });
    expect((await calls(page, "validate_ssh_private_key_path")).map((c) => c.args)).toEqual([{ path: "/home/op/.ssh/id_rsa" }]);
    await page.close();
  });

  it("adds and removes worker rows; the first two have no remove button", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toInfrastructure(page);
    const workers = page.getByTestId("section-worker_nodes");
    expect(await workers.getByRole("button", { name: "Delete this VM" }).count()).toBe(0);
    await workers.getByRole("button", { name: "Add VM" }).click();
    expect(await workers.getByTestId("vm-row").count()).toBe(3);
    await workers.getByRole("button", { name: "Delete this VM" }).click();
    expect(await workers.getByTestId("vm-row").count()).toBe(2);
    await page.close();
  });
});

async function toConfiguration(page: Page) {
  await toInfrastructure(page);
  await fillSsh(page);
  await fillMachines(page);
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

describe("configuration", () => {
  it("shows the domain codes as texts on blur; typing clears them; only the last of two blurs counts", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toConfiguration(page);
    await setAnswer(page, "validate_deployment_domain", { error: { hostname: [{ code: "domain_scheme", message: "scheme", params: {} }] } });
    const domain = page.locator("input[name=domain]");
    await domain.fill("https://x.example.com");
    await domain.blur();
    await page.getByText("Remove the protocol prefix (e.g. https://)").waitFor();
    await domain.fill("https://x.example.co");
    await typingPause(page);
    expect(await page.getByText("Remove the protocol prefix (e.g. https://)").count()).toBe(0);
    // First blur answers late with an error; the second answers at once with none.
    await setAnswer(page, "validate_deployment_domain", { error: { hostname: [{ code: "domain_tld", message: "tld", params: {} }] }, delayMs: 400 });
    await domain.fill("a.example.1");
    await domain.blur();
    await setAnswer(page, "validate_deployment_domain", { value: null });
    await domain.focus();
    await domain.fill("a.example.com");
    await domain.blur();
    await page.clock.runFor(600); // the late answer (400 ms) arrives, and is dropped
    expect(await page.getByText("The top-level domain must be letters only (e.g. .com)").count()).toBe(0);
    expect((await calls(page, "validate_deployment_domain")).map((c) => c.args.domain)).toEqual(["https://x.example.com", "a.example.1", "a.example.com"]);
    await page.close();
  });

  it("Next runs the local rules first, then the three checks; a check that fails without a map blocks Next", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toConfiguration(page);
    await next(page);
    expect(await page.getByText("Required", { exact: true }).count()).toBeGreaterThanOrEqual(8);
    expect(await calls(page, "validate_smtp_client_values")).toHaveLength(0);
    await fillConfiguration(page);
    await setAnswer(page, "validate_smtp_client_values", { error: "invalid args `smtpClient` for command `validate_smtp_client_values`" });
    await next(page);
    await page.getByText("invalid args `smtpClient` for command `validate_smtp_client_values`").waitFor();
    expect(await heading(page)).toBe("Configuration");
    const [smtp] = await calls(page, "validate_smtp_client_values");
    expect(smtp!.args).toEqual({
      smtpClient: {
        host: "smtp.example.com",
        port: 587,
        username: "",
        password: "",
        from: "no-reply@example.com",
        fromName: "",
        useSsl: false,
        validated: false,
      },
      autoFilledWithMockData: false,
    });
    // The DNS method has no back-end check.
    expect(await calls(page, "validate_cert_manager_data")).toHaveLength(0);
    await setAnswer(page, "validate_smtp_client_values", { value: null });
    await next(page);
    await page.getByText("Review & Install").waitFor();
    await page.close();
  });

  it("SMTP Validate shows the server's message in the card, and Connected when it passes", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toConfiguration(page);
    await page.getByRole("button", { name: "Validate" }).last().click();
    expect(await calls(page, "validate_smtp_client_values")).toHaveLength(0);
    await page.locator("input[name=smtpHost]").fill("smtp.example.com");
    await page.locator("input[name=smtpFrom]").fill("no-reply@example.com");
    await setAnswer(page, "validate_smtp_client_values", {
      error: { __all__: [{ code: "smtp_connection", message: "SMTP server refused the connection", params: {} }] },
    });
    await page.getByRole("button", { name: "Validate" }).last().click();
    await page.getByText("SMTP server refused the connection").waitFor();
    expect(await page.getByRole("status", { name: "SMTP server connected" }).count()).toBe(0);
    await setAnswer(page, "validate_smtp_client_values", { value: null });
    await page.getByRole("button", { name: "Validate" }).last().click();
    await page.getByRole("status", { name: "SMTP server connected" }).waitFor();
    await page.close();
  });

  it("a manual certificate with only the certificate path shows Not configured on Review", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toConfiguration(page);
    await fillConfiguration(page);
    await page.getByLabel("Upload existing certificate").check();
    await page.getByLabel("Fullchain certificate file").fill("/etc/tls/fullchain.pem");
    // Upload Validate with an empty key path shows Required under it and sends nothing.
    await page.getByTestId("upload-card").getByRole("button", { name: "Validate" }).click();
    await page.getByTestId("upload-card").getByText("Required").waitFor();
    // Without SSL / TLS the step says that the SMTP password travels in clear text.
    expect(await page.locator("#qv-smtp-ssl-note").textContent()).toContain("travel in clear text");
    expect(await calls(page, "validate_cert_manager_data")).toHaveLength(0);
    await page.getByLabel("Private key file").fill("/etc/tls/privkey.pem");
    await next(page);
    await page.getByText("Review & Install").waitFor();
    expect(await page.getByTestId("review-ssl").textContent()).toContain("Certificate uploaded");
    // Once Review has been left forward, the step list leads back to it without checks.
    await page.getByRole("button", { name: "Install" }).click();
    const nav = page.getByRole("navigation", { name: "Installation steps" });
    await nav.getByRole("button", { name: "Configuration" }).click();
    await page.getByLabel("Private key file").fill("");
    await nav.getByRole("button", { name: "Review" }).click();
    expect(await page.getByTestId("review-ssl").textContent()).toContain("Not configured");
    await page.close();
  });
});

// The text the page shows for a field: the message its input is described by.
const fieldMessage = (page: Page, label: string) =>
  page.getByLabel(label).evaluate((input) => {
    const id = input.getAttribute("aria-describedby");
    return (id && document.getElementById(id)?.textContent) || "";
  });

describe("the upload certificate method", () => {
  it("shows the back end's refusal of the key under the key field on Validate and on Next", async () => {
    const refusal = (path: string) => ({
      error: { key_path: [{ code: "cert_key_mismatch", message: `Private key does not belong to the certificate: ${path}`, params: {} }] },
    });
    const page = await openPage(h, { answers: { ...baseAnswers(), validate_cert_manager_data: refusal("/etc/tls/other.key") } });
    await toConfiguration(page);
    await fillConfiguration(page);
    await page.getByLabel("Upload existing certificate").check();
    await page.getByLabel("Fullchain certificate file").fill("/etc/tls/fullchain.pem");
    await page.getByLabel("Private key file").fill("/etc/tls/other.key");
    const card = page.getByTestId("upload-card");
    await card.getByRole("button", { name: "Validate" }).click();
    await card.getByText("Private key does not belong to the certificate: /etc/tls/other.key").waitFor();
    expect(await fieldMessage(page, "Private key file")).toBe("Private key does not belong to the certificate: /etc/tls/other.key");
    expect(await fieldMessage(page, "Fullchain certificate file")).toBe("");
    expect(await page.getByRole("status", { name: "Certificate setup verified" }).count()).toBe(0);

    // Another key clears the text; Next checks again and stays on the step with the new answer.
    await setAnswer(page, "validate_cert_manager_data", refusal("/etc/tls/second.key"));
    await page.getByLabel("Private key file").fill("/etc/tls/second.key");
    await typingPause(page);
    expect(await fieldMessage(page, "Private key file")).toBe("");
    await next(page);
    await card.getByText("Private key does not belong to the certificate: /etc/tls/second.key").waitFor();
    expect(await heading(page)).toBe("Configuration");
    const sent = await calls(page, "validate_cert_manager_data");
    expect(sent.map((c) => (c.args as any).config.cert_manager)).toEqual([
      { type: "manual", cert_path: "/etc/tls/fullchain.pem", key_path: "/etc/tls/other.key" },
      { type: "manual", cert_path: "/etc/tls/fullchain.pem", key_path: "/etc/tls/second.key" },
    ]);

    // A pair the back end accepts goes on.
    await setAnswer(page, "validate_cert_manager_data", { value: null });
    await next(page);
    await page.getByText("Review & Install").waitFor();
    await page.close();
  });
});

describe("a later run", () => {
  it("shows the stored values, locks the configuration inputs, and still checks them", async () => {
    const node = (hostname: string) => ({ hostname, ssh_port: 2200, ssh_user: "ubuntu" });
    const stored = {
      settings: {
        name: "",
        env: "",
        global: { hostname: "platform.example.com" },
        ssh: { user: "ubuntu", public_key: { path: "" }, private_key: { path: "~/.ssh/id_rsa" } },
      },
      infrastructure: {
        type: "k8s_installation",
        kuberenetes_cluster: {
          control_plane_nodes: ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"].map(node),
          worker_nodes: ["10.0.1.1", "10.0.1.2"].map(node),
        },
      },
      products: { bundles_to_install: [CORE] },
      cert_manager: { type: "manual", cert_path: "/etc/tls/full.pem", key_path: "/etc/tls/key.pem" },
      platform_core: {
        smtpClient: { host: "smtp.example.com", port: 465, from: "no-reply@example.com", username: "", password: "", useSsl: true },
        admin_user: { username: "ada", first_name: "Ada", last_name: "Lovelace", email: "ada@example.com" },
      },
    };
    const good = Object.fromEntries(["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.1.1", "10.0.1.2"].map((a) => [`${a}:2200`, ok()]));
    const page = await openPage(h, {
      answers: { ...baseAnswers(), first_time_installation: { value: false }, get_config: { value: stored }, fetch_vm_cluster_resources: { value: good } },
    });
    await ready(page);
    await page.locator("input[name=termsAccepted]").check();
    await next(page);
    await next(page);
    await page.getByText("SSH Credentials").waitFor();
    expect(await page.getByTestId("section-control_plane_nodes").getByTestId("vm-row").count()).toBe(5);
    expect(await page.locator("input[name=ssh_port]").inputValue()).toBe("2200");
    await next(page);
    await page.locator("input[name=domain]").waitFor();
    expect(await page.locator("input[name=domain]").inputValue()).toBe("platform.example.com");
    expect(await page.locator("input[name=domain]").isDisabled()).toBe(true);
    expect(await page.locator("input[name=smtpPort]").inputValue()).toBe("465");
    expect(await page.locator("#qv-smtp-ssl-note").count()).toBe(0);
    expect(await page.getByLabel("Upload existing certificate").isDisabled()).toBe(true);
    expect(await page.getByTestId("upload-card").getByRole("button", { name: "Browse" }).first().isDisabled()).toBe(true);
    await page.getByTestId("upload-card").getByRole("button", { name: "Validate" }).click();
    await page.getByRole("status", { name: "Certificate setup verified" }).waitFor();
    await next(page);
    await page.getByText("Review & Install").waitFor();
    expect((await calls(page, "validate_cert_manager_data")).length).toBe(2);
    await page.close();
  });
});

describe("review", () => {
  it("Download Config sends the object the mapping builds", async () => {
    const page = await openPage(h, { answers: baseAnswers() });
    await toConfiguration(page);
    await fillConfiguration(page);
    await next(page);
    await page.getByText("Review & Install").waitFor();
    expect(await page.getByTestId("review-smtp").textContent()).toContain("smtp.example.com:587");
    expect(await page.getByTestId("review-workers").textContent()).toContain("2 Worker nodes connected");
    await page.getByRole("button", { name: "Download Config" }).click();
    await page.waitForFunction(() => (window as any).__qvCalls.some((c: any) => c.cmd === "download_config"));
    const [call] = await calls(page, "download_config");
    const node = (hostname: string) => ({ hostname, ssh_port: 22, ssh_user: "ubuntu" });
    expect(call!.args).toEqual({
      config: {
        settings: {
          name: "",
          env: "",
          global: { hostname: "platform.example.com" },
          ssh: { user: "ubuntu", public_key: { path: "" }, private_key: { path: "~/.ssh/id_ed25519" } },
        },
        infrastructure: {
          type: "k8s_installation",
          kuberenetes_cluster: {
            control_plane_nodes: ["10.0.0.1", "10.0.0.2", "10.0.0.3"].map(node),
            worker_nodes: ["10.0.1.1", "10.0.1.2"].map(node),
          },
        },
        products: { bundles_to_install: [CORE] },
        platform_core: {
          smtpClient: { host: "smtp.example.com", port: 587, from: "no-reply@example.com", username: "", password: "", useSsl: false },
          admin_user: { username: "ada", first_name: "Ada", last_name: "Lovelace", email: "ada@example.com" },
        },
        cert_manager: { type: "dns01", provider: "cloudflare", email: "certs@example.com", credentials: { "api-token": "cf-token" } },
        autoFilledWithMockData: false,
      },
    });
    // A failed export is shown.
    await setAnswer(page, "download_config", { error: "Failed to get file path: portal not available" });
    await page.getByRole("button", { name: "Download Config" }).click();
    await page.getByText("Failed to get file path: portal not available").waitFor();
    await page.close();
  });
});

// Text the operator changes while a check of the step is on its way: what was typed stays in its
// field, is not marked as checked, and is what the step stores and checks before it is left.
const held = (page: Page, cmd: CommandName) => page.evaluate((c) => (window as any).__qvHeld(c) as number, cmd);
const settle = (page: Page, cmd: CommandName, outcome: { value?: unknown; error?: unknown }) =>
  page.evaluate(([c, o]) => (window as any).__qvSettle(c, o), [cmd, outcome] as const);
const rowInput = (page: Page, i: number) => page.getByTestId("vm-row").nth(i).locator("input");
const rowChecked = (page: Page, i: number) => page.getByTestId("vm-row").nth(i).locator(".qv-vm-mark--ok").count();
const sentAddresses = async (page: Page) =>
  (await calls(page, "fetch_vm_cluster_resources")).map((c) => (c.args.params as { vm_nodes: { hostname: string }[] }).vm_nodes.map((n) => n.hostname));

describe("an address changed while its machines are checked", () => {
  it("Validate keeps what was typed, handed over or not, and marks only the rows it checked", async () => {
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { hold: true } } });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await page.getByTestId("section-control_plane_nodes").getByRole("button", { name: "Validate" }).click();
    await expect.poll(() => held(page, "fetch_vm_cluster_resources")).toBe(1);
    // Row 1 is handed over while the check runs; row 2 is still being typed when it answers.
    await rowInput(page, 0).fill("10.0.0.9");
    await typingPause(page);
    await typeInOneTask(rowInput(page, 1), "10.0.0.8", { settle: "fetch_vm_cluster_resources", outcome: { value: allGood() } });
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
    await fillSsh(page);
    await fillMachines(page);
    await next(page);
    await expect.poll(() => held(page, "fetch_vm_cluster_resources")).toBe(2);
    await rowInput(page, 0).fill("10.0.0.9");
    await typingPause(page);
    await setAnswer(page, "fetch_vm_cluster_resources", { value: { ...allGood(), "10.0.0.9:22": ok() } });
    await settle(page, "fetch_vm_cluster_resources", { value: allGood() });
    await settle(page, "fetch_vm_cluster_resources", { value: allGood() });
    await page.locator("input[name=domain]").waitFor();
    // The rows that kept their address have their answers already: only the changed one is asked.
    expect(await sentAddresses(page)).toEqual([["10.0.0.1", "10.0.0.2", "10.0.0.3"], ["10.0.1.1", "10.0.1.2"], ["10.0.0.9"]]);
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByText("Connected: 3/3").waitFor();
    expect(await rowInput(page, 0).inputValue()).toBe("10.0.0.9");
    expect(await rowChecked(page, 0)).toBe(1);
    await page.close();
  });

  // A section's Validate is on its way, a row of it is changed, then Next: the Validate answers
  // for the rows it sent, Next asks only for the changed row and the other list, and asks
  // nothing more once the answers are in, whether the changed row passed or was refused.
  it.each([
    ["passes", ok(), "Configuration"],
    ["is refused", { status: "failed", cause: "connection_refused" }, "Infrastructure"],
  ] as const)("Next during a section's Validate asks once for each machine when the changed row %s", async (_, changed, step) => {
    const page = await openPage(h, { answers: { ...baseAnswers(), fetch_vm_cluster_resources: { hold: true } } });
    await toInfrastructure(page);
    await fillSsh(page);
    await fillMachines(page);
    await page.getByTestId("section-control_plane_nodes").getByRole("button", { name: "Validate" }).click();
    await expect.poll(() => held(page, "fetch_vm_cluster_resources")).toBe(1);
    await rowInput(page, 0).fill("10.0.0.9");
    await typingPause(page);
    await next(page);
    await expect.poll(() => held(page, "fetch_vm_cluster_resources")).toBe(3);
    // Any later request is answered at once, so that it shows in the calls.
    const answer = { ...allGood(), "10.0.0.9:22": changed };
    await setAnswer(page, "fetch_vm_cluster_resources", { value: answer });
    for (let i = 0; i < 3; i++) await settle(page, "fetch_vm_cluster_resources", { value: answer });
    if (step === "Configuration") await page.locator("input[name=domain]").waitFor();
    else {
      await page.getByText("Connection refused: is SSH running on this port?").waitFor();
      await page.locator("[data-testid=next]:not([aria-busy])").waitFor();
    }
    expect(await heading(page)).toBe(step);
    expect(await sentAddresses(page)).toEqual([["10.0.0.1", "10.0.0.2", "10.0.0.3"], ["10.0.0.9"], ["10.0.1.1", "10.0.1.2"]]);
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
    await typeInOneTask(page.locator("input[name=domain]"), "platform.example.1", { settle: "validate_deployment_domain", outcome: { value: null } });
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
    await typeInOneTask(page.getByLabel("Private key file"), "/etc/tls/key.pem", {
      click: page.getByTestId("upload-card").getByRole("button", { name: "Validate" }),
    });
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
