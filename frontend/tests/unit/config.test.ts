import { describe, expect, it } from "vitest";
import { buildInstallerConfig, importInstallerConfig, nodePort } from "../../src/model/config";
import { initialStepData, newMachineRow, type CertificateData, type StepData } from "../../src/model/stepData";

function answers(patch: { cert?: Partial<CertificateData>; port?: string; password?: string } = {}): StepData {
  const d = initialStepData();
  d.welcome = { termsAccepted: true, telemetryEnabled: true };
  d.modules.bundles_to_install = ["core", "analytics", "data-child"];
  d.infrastructure = {
    control_plane_nodes: ["10.0.0.1", "10.0.0.2", "10.0.0.3"].map((h) => ({ ...newMachineRow(h), connectionCheck: "succeed" as const })),
    worker_nodes: ["10.0.1.1", "10.0.1.2"].map((h) => newMachineRow(h)),
    ssh_user: "ubuntu",
    ssh_private_key_path: " ~/.ssh/id_ed25519",
    ssh_port: patch.port,
    sshPrivateKeyPassword: patch.password,
  };
  d.configuration = {
    domain: { domain: "  platform.example.com ", noticeEmail: "certs@example.com" },
    certificate: { ...d.configuration.certificate, ...patch.cert },
    smtp: {
      host: "smtp.example.com",
      port: 2525,
      username: "mailer",
      password: "pw",
      from: "no-reply@example.com",
      fromName: "Quorvane",
      useSsl: true,
      validated: true,
    },
    admin: { firstName: "Ada", lastName: "Lovelace", email: "ada@example.com", username: "ada" },
  };
  return d;
}

/** What the mapping carries over: everything but results, validated marks, fromName and Welcome. */
function mapped(d: StepData) {
  return {
    bundles: d.modules.bundles_to_install,
    infra: {
      cp: d.infrastructure.control_plane_nodes.map((r) => r.hostname),
      workers: d.infrastructure.worker_nodes.map((r) => r.hostname),
      user: d.infrastructure.ssh_user,
      key: d.infrastructure.ssh_private_key_path,
      password: d.infrastructure.sshPrivateKeyPassword,
      port: d.infrastructure.ssh_port,
    },
    domain: { ...d.configuration.domain, domain: d.configuration.domain.domain.trim() },
    certificate: { ...d.configuration.certificate, validated: undefined },
    smtp: { ...d.configuration.smtp, fromName: "", validated: undefined },
    admin: d.configuration.admin,
  };
}

const roundTrip = (d: StepData) => {
  const doc = JSON.parse(JSON.stringify(buildInstallerConfig(d)));
  return importInstallerConfig(doc, initialStepData());
};

describe("buildInstallerConfig -> importInstallerConfig", () => {
  it.each([
    ["existing machines, port 2200, key password", answers({ port: "2200", password: "secret", cert: { cloudflareApiToken: "cf" } })],
    ["DNS: Cloudflare", answers({ cert: { method: "automatic-dns", dnsProvider: "cloudflare", cloudflareApiToken: "cf" } })],
    [
      "DNS: Route 53",
      answers({
        cert: {
          method: "automatic-dns",
          dnsProvider: "route53",
          route53AccessKeyId: "AKIA1",
          route53SecretAccessKey: "s",
          route53Region: "eu-west-1",
          route53HostedZoneId: "Z1",
        },
      }),
    ],
    ["DNS: DigitalOcean", answers({ cert: { method: "automatic-dns", dnsProvider: "digitalocean", digitaloceanApiToken: "do" } })],
    ["DNS: Hetzner", answers({ cert: { method: "automatic-dns", dnsProvider: "hetzner", hetznerApiKey: "hz" } })],
    [
      "DNS: RFC 2136",
      answers({
        cert: {
          method: "automatic-dns",
          dnsProvider: "rfc2136",
          rfc2136Nameserver: "ns1.example.com:53",
          rfc2136TsigKeyName: "k.",
          rfc2136TsigAlgorithm: "hmac-sha256",
          rfc2136TsigSecret: "c2VjcmV0",
        },
      }),
    ],
    ["HTTP-01", answers({ cert: { method: "automatic-http" }, port: "22" })],
    ["manual files", answers({ cert: { method: "manual", manualCertPath: "/etc/tls/full.pem", manualKeyPath: "/etc/tls/key.pem" }, port: "22" })],
  ])("%s gives back the same answers", (_name, d) => {
    const back = roundTrip(d);
    const expected = mapped(d);
    if (d.configuration.certificate.method === "manual") expected.domain.noticeEmail = "";
    // The port is carried on the nodes; an absent port comes back as "22".
    expected.infra.port = d.infrastructure.ssh_port ?? "22";
    expect(mapped(back)).toEqual(expected);
    expect(back.welcome).toEqual(initialStepData().welcome);
    expect(back.infrastructure.control_plane_nodes.every((r) => r.connectionCheck === undefined)).toBe(true);
  });

  it("writes the installer's key names, in order", () => {
    const doc = buildInstallerConfig(answers({ port: "2200", cert: { method: "automatic-http" } }), true);
    expect(Object.keys(doc)).toEqual(["settings", "infrastructure", "products", "platform_core", "cert_manager", "autoFilledWithMockData"]);
    expect(doc.infrastructure).toEqual({
      type: "k8s_installation",
      kuberenetes_cluster: {
        control_plane_nodes: ["10.0.0.1", "10.0.0.2", "10.0.0.3"].map((hostname) => ({ hostname, ssh_port: 2200, ssh_user: "ubuntu" })),
        worker_nodes: ["10.0.1.1", "10.0.1.2"].map((hostname) => ({ hostname, ssh_port: 2200, ssh_user: "ubuntu" })),
      },
    });
    expect(doc.settings).toEqual({
      name: "",
      env: "",
      global: { hostname: "platform.example.com" },
      ssh: { user: "ubuntu", public_key: { path: "" }, private_key: { path: " ~/.ssh/id_ed25519" } },
    });
    expect(doc.cert_manager).toEqual({ type: "http01", email: "certs@example.com" });
    expect(doc.autoFilledWithMockData).toBe(true);
  });

  it.each([
    [undefined, 22],
    ["", 22],
    ["0", 22],
    ["abc", 22],
    ["2222", 2222],
    [" 2200 ", 2200],
  ])("the port text %j gives %d on every node", (text, port) => {
    expect(nodePort(text)).toBe(port);
    const doc = buildInstallerConfig(answers({ port: text })) as any;
    const nodes = [...doc.infrastructure.kuberenetes_cluster.control_plane_nodes, ...doc.infrastructure.kuberenetes_cluster.worker_nodes];
    expect(nodes.map((n: any) => n.ssh_port)).toEqual([port, port, port, port, port]);
  });

  it.each([
    ["Route 53 with both keys empty", { method: "automatic-dns", dnsProvider: "route53", route53Region: "eu-west-1", route53HostedZoneId: "Z1" }, null],
    [
      "Route 53 with only the key id",
      { method: "automatic-dns", dnsProvider: "route53", route53AccessKeyId: "AKIA1", route53Region: "eu-west-1", route53HostedZoneId: "Z1" },
      {
        type: "dns01",
        provider: "route53",
        email: "certs@example.com",
        credentials: { "access-key-id": "AKIA1", "secret-access-key": "" },
        resolver: { route53: { region: "eu-west-1", hostedZoneID: "Z1" } },
      },
    ],
    [
      "only the chosen provider's credentials",
      { method: "automatic-dns", dnsProvider: "hetzner", hetznerApiKey: "hz", cloudflareApiToken: "cf" },
      { type: "dns01", provider: "hetzner", email: "certs@example.com", credentials: { "api-key": "hz" } },
    ],
    ["Cloudflare without a token", { method: "automatic-dns", dnsProvider: "cloudflare" }, null],
  ])("%s", (_name, cert, expected) => {
    expect(buildInstallerConfig(answers({ cert: cert as Partial<CertificateData> })).cert_manager).toEqual(expected);
  });

  it("leaves out what is empty: domain of blanks, key password, SMTP without host, admin without name and mail", () => {
    const d = answers({ password: "" });
    d.configuration.domain.domain = "   ";
    d.configuration.smtp.host = "";
    d.configuration.admin = { firstName: "A", lastName: "B", email: "", username: "" };
    const doc = buildInstallerConfig(d) as any;
    expect(doc.settings.global).toBeUndefined();
    expect("private_key_password" in doc.settings.ssh).toBe(false);
    expect(doc.platform_core).toEqual({});
  });

  it("an empty machine row is no node", () => {
    const d = answers();
    d.infrastructure.worker_nodes.push(newMachineRow(""), newMachineRow("  "));
    const doc = buildInstallerConfig(d) as any;
    expect(doc.infrastructure.kuberenetes_cluster.worker_nodes.map((n: any) => n.hostname)).toEqual(["10.0.1.1", "10.0.1.2"]);
  });

  it("a full_install document empties both machine lists", () => {
    const old = answers();
    const back = importInstallerConfig({ settings: {}, infrastructure: { type: "full_install", vm_config: {} } }, old);
    expect(back.infrastructure.control_plane_nodes).toEqual([]);
    expect(back.infrastructure.worker_nodes).toEqual([]);
    expect(back.modules.bundles_to_install).toEqual([]);
  });

  it.each([
    ["fd00::10", "[fd00::10]"],
    ["FD00:0::10", "[FD00:0::10]"],
    ["fe80::1%2", "[fe80::1%2]"],
    ["[fd00::10]", "[fd00::10]"],
    ["10.0.0.1", "10.0.0.1"],
    ["node-1.example", "node-1.example"],
    ["fd00::10::1", "fd00::10::1"],
  ])("shows a stored machine address %s as the step takes it: %s", (stored, shown) => {
    const back = importInstallerConfig(
      {
        settings: {},
        infrastructure: { type: "k8s_installation", kuberenetes_cluster: { control_plane_nodes: [{ hostname: stored }], worker_nodes: [] } },
      },
      initialStepData(),
    );
    expect(back.infrastructure.control_plane_nodes.map((r) => r.hostname)).toEqual([shown]);
  });

  it("reads the port from the first control-plane node only", () => {
    const back = importInstallerConfig(
      {
        settings: {},
        infrastructure: {
          type: "k8s_installation",
          kuberenetes_cluster: { control_plane_nodes: [{ hostname: "a", ssh_port: 2200 }], worker_nodes: [{ hostname: "b", ssh_port: 22 }] },
        },
      },
      initialStepData(),
    );
    expect(back.infrastructure.ssh_port).toBe("2200");
    expect((buildInstallerConfig(back) as any).infrastructure.kuberenetes_cluster.worker_nodes[0].ssh_port).toBe(2200);
  });
});
