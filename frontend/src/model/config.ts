// Mapping between the wizard's answers and the installer configuration document.
import { stepAddress } from "./infrastructure";
import {
  initialCertificate,
  initialConfiguration,
  initialInfrastructure,
  initialSmtp,
  newMachineRow,
  type CertificateData,
  type DnsProvider,
  type MachineRow,
  type StepData,
} from "./stepData";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type ConfigObject = { [key: string]: Json };

const DNS_CREDENTIALS: Record<DnsProvider, Array<[string, keyof CertificateData]>> = {
  cloudflare: [["api-token", "cloudflareApiToken"]],
  route53: [
    ["access-key-id", "route53AccessKeyId"],
    ["secret-access-key", "route53SecretAccessKey"],
  ],
  digitalocean: [["access-token", "digitaloceanApiToken"]],
  hetzner: [["api-key", "hetznerApiKey"]],
  rfc2136: [["tsig-secret", "rfc2136TsigSecret"]],
};

export const DNS_PROVIDERS = Object.keys(DNS_CREDENTIALS) as DnsProvider[];

/** The SSH port text as sent on every node: 22 when absent, empty, not a number or 0. */
export function nodePort(text: string | undefined): number {
  const trimmed = (text ?? "").trim();
  if (trimmed === "") return 22;
  const n = Number(trimmed);
  if (!Number.isFinite(n) || n === 0) return 22;
  return n;
}

function certManager(step: StepData): Json {
  const c = step.configuration.certificate;
  const email = step.configuration.domain.noticeEmail;
  switch (c.method) {
    case "manual":
      return { type: "manual", cert_path: c.manualCertPath, key_path: c.manualKeyPath };
    case "automatic-http":
      return { type: "http01", email };
    case "automatic-dns": {
      const fields = DNS_CREDENTIALS[c.dnsProvider] ?? [];
      if (fields.every(([, field]) => !String(c[field] ?? ""))) return null;
      const credentials: Record<string, Json> = {};
      for (const [key, field] of fields) credentials[key] = String(c[field] ?? "");
      const out: Record<string, Json> = { type: "dns01", provider: c.dnsProvider, email, credentials };
      if (c.dnsProvider === "route53") out.resolver = { route53: { region: c.route53Region, hostedZoneID: c.route53HostedZoneId } };
      if (c.dnsProvider === "rfc2136") {
        out.resolver = {
          rfc2136: { nameserver: c.rfc2136Nameserver, tsigKeyName: c.rfc2136TsigKeyName, tsigAlgorithm: c.rfc2136TsigAlgorithm },
        };
      }
      return out;
    }
  }
  return null;
}

/** The configuration document the back end reads, built from the wizard's answers. */
export function buildInstallerConfig(step: StepData, autoFilledWithMockData = false): ConfigObject {
  const infra = step.infrastructure;
  const conf = step.configuration;
  const port = nodePort(infra.ssh_port);
  // A machine row left empty (an added worker row nobody filled) is no machine: leave it out
  // rather than send a node without an address.
  const nodes = (rows: MachineRow[]): Json[] =>
    rows.filter((r) => r.hostname.trim() !== "").map((r) => ({ hostname: r.hostname, ssh_port: port, ssh_user: infra.ssh_user }));

  const settings: Record<string, Json> = { name: "", env: "" };
  const domain = conf.domain.domain.trim();
  if (domain) settings.global = { hostname: domain };
  const ssh: Record<string, Json> = {
    user: infra.ssh_user,
    public_key: { path: "" },
    private_key: { path: infra.ssh_private_key_path },
  };
  if (infra.sshPrivateKeyPassword) ssh.private_key_password = infra.sshPrivateKeyPassword;
  settings.ssh = ssh;

  const platformCore: Record<string, Json> = {};
  const smtp = conf.smtp;
  if (smtp.host) {
    platformCore.smtpClient = {
      host: smtp.host,
      port: smtp.port,
      from: smtp.from,
      username: smtp.username,
      password: smtp.password,
      useSsl: smtp.useSsl,
    };
  }
  const admin = conf.admin;
  if (admin.username || admin.email) {
    platformCore.admin_user = {
      username: admin.username,
      first_name: admin.firstName,
      last_name: admin.lastName,
      email: admin.email,
    };
  }

  return {
    settings,
    infrastructure: {
      type: "k8s_installation",
      kuberenetes_cluster: { control_plane_nodes: nodes(infra.control_plane_nodes), worker_nodes: nodes(infra.worker_nodes) },
    },
    products: { bundles_to_install: [...step.modules.bundles_to_install] },
    platform_core: platformCore,
    cert_manager: certManager(step),
    autoFilledWithMockData,
  };
}

export class ImportError extends Error {}

type Rec = Record<string, unknown>;

function isRecord(v: unknown): v is Rec {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function record(v: unknown, where: string): Rec | undefined {
  if (v === undefined || v === null) return undefined;
  if (!isRecord(v)) throw new ImportError(`'${where}' must be a mapping`);
  return v;
}

function text(v: unknown, where: string): string {
  if (v === undefined || v === null) return "";
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  throw new ImportError(`'${where}' must be a text`);
}

function list(v: unknown, where: string): unknown[] {
  if (v === undefined || v === null) return [];
  if (!Array.isArray(v)) throw new ImportError(`'${where}' must be a list`);
  return v;
}

function rows(v: unknown, where: string): MachineRow[] {
  return list(v, where).map((entry, i) => {
    const node = record(entry, `${where}[${i}]`);
    if (!node || node.hostname === undefined || node.hostname === null) throw new ImportError(`'${where}[${i}]' has no hostname`);
    return newMachineRow(stepAddress(text(node.hostname, `${where}[${i}].hostname`)));
  });
}

/** Lays a configuration document (an imported file, or the stored configuration) over the answers. */
export function importInstallerConfig(doc: unknown, old: StepData): StepData {
  if (!isRecord(doc)) throw new ImportError("The configuration must be a mapping");
  const settings = record(doc.settings, "settings");
  if (!settings) throw new ImportError("The configuration has no 'settings' section");

  const products = record(doc.products, "products");
  const bundles = list(products?.bundles_to_install, "products.bundles_to_install").map((id, i) => text(id, `products.bundles_to_install[${i}]`));

  const infrastructure = initialInfrastructure();
  const infra = record(doc.infrastructure, "infrastructure");
  if (infra && infra.type === "k8s_installation") {
    const cluster = record(infra.kuberenetes_cluster, "infrastructure.kuberenetes_cluster");
    infrastructure.control_plane_nodes = rows(cluster?.control_plane_nodes, "infrastructure.kuberenetes_cluster.control_plane_nodes");
    infrastructure.worker_nodes = rows(cluster?.worker_nodes, "infrastructure.kuberenetes_cluster.worker_nodes");
    const first = list(cluster?.control_plane_nodes, "")[0];
    if (isRecord(first) && first.ssh_port !== undefined && first.ssh_port !== null) {
      infrastructure.ssh_port = text(first.ssh_port, "infrastructure.kuberenetes_cluster.control_plane_nodes[0].ssh_port");
    }
  }
  const ssh = record(settings.ssh, "settings.ssh");
  if (ssh) {
    if (!("private_key" in ssh)) throw new ImportError("'settings.ssh' has no 'private_key'");
    infrastructure.ssh_user = text(ssh.user, "settings.ssh.user");
    infrastructure.ssh_private_key_path = text(record(ssh.private_key, "settings.ssh.private_key")?.path, "settings.ssh.private_key.path");
    if (ssh.private_key_password !== undefined && ssh.private_key_password !== null) {
      infrastructure.sshPrivateKeyPassword = text(ssh.private_key_password, "settings.ssh.private_key_password");
    }
  }

  const configuration = initialConfiguration();
  configuration.domain.domain = text(record(settings.global, "settings.global")?.hostname, "settings.global.hostname");
  const core = record(doc.platform_core, "platform_core");
  const smtp = record(core?.smtpClient, "platform_core.smtpClient");
  if (smtp) {
    const base = initialSmtp();
    configuration.smtp = {
      ...base,
      host: text(smtp.host, "platform_core.smtpClient.host"),
      from: text(smtp.from, "platform_core.smtpClient.from"),
      username: text(smtp.username, "platform_core.smtpClient.username"),
      password: text(smtp.password, "platform_core.smtpClient.password"),
      port: smtp.port === undefined || smtp.port === null ? base.port : Number(smtp.port),
      useSsl: smtp.useSsl === undefined || smtp.useSsl === null ? base.useSsl : smtp.useSsl === true,
    };
    if (!Number.isFinite(configuration.smtp.port)) throw new ImportError("'platform_core.smtpClient.port' must be a number");
  }
  const admin = record(core?.admin_user, "platform_core.admin_user");
  if (admin) {
    configuration.admin = {
      username: text(admin.username, "platform_core.admin_user.username"),
      firstName: text(admin.first_name, "platform_core.admin_user.first_name"),
      lastName: text(admin.last_name, "platform_core.admin_user.last_name"),
      email: text(admin.email, "platform_core.admin_user.email"),
    };
  }

  const cert = record(doc.cert_manager, "cert_manager");
  if (cert) {
    const c = initialCertificate();
    switch (cert.type) {
      case "manual":
        if (cert.cert_path === undefined || cert.key_path === undefined)
          throw new ImportError("'cert_manager' of type manual needs 'cert_path' and 'key_path'");
        c.method = "manual";
        c.manualCertPath = text(cert.cert_path, "cert_manager.cert_path");
        c.manualKeyPath = text(cert.key_path, "cert_manager.key_path");
        break;
      case "http01":
        c.method = "automatic-http";
        configuration.domain.noticeEmail = text(cert.email, "cert_manager.email");
        break;
      case "dns01": {
        const provider = cert.provider as DnsProvider;
        if (!DNS_PROVIDERS.includes(provider)) throw new ImportError(`Unknown DNS provider '${String(cert.provider)}' in 'cert_manager.provider'`);
        const credentials = record(cert.credentials, "cert_manager.credentials");
        if (!credentials) throw new ImportError("'cert_manager' of type dns01 has no 'credentials'");
        c.method = "automatic-dns";
        c.dnsProvider = provider;
        for (const [key, field] of DNS_CREDENTIALS[provider]) (c as unknown as Rec)[field] = text(credentials[key], `cert_manager.credentials.${key}`);
        const resolver = record(cert.resolver, "cert_manager.resolver");
        const r53 = record(resolver?.route53, "cert_manager.resolver.route53");
        const rfc = record(resolver?.rfc2136, "cert_manager.resolver.rfc2136");
        c.route53Region = text(r53?.region, "cert_manager.resolver.route53.region");
        c.route53HostedZoneId = text(r53?.hostedZoneID, "cert_manager.resolver.route53.hostedZoneID");
        c.rfc2136Nameserver = text(rfc?.nameserver, "cert_manager.resolver.rfc2136.nameserver");
        c.rfc2136TsigKeyName = text(rfc?.tsigKeyName, "cert_manager.resolver.rfc2136.tsigKeyName");
        c.rfc2136TsigAlgorithm = text(rfc?.tsigAlgorithm, "cert_manager.resolver.rfc2136.tsigAlgorithm");
        configuration.domain.noticeEmail = text(cert.email, "cert_manager.email");
        break;
      }
      default:
        throw new ImportError(`Unknown certificate method '${String(cert.type)}' in 'cert_manager.type'`);
    }
    configuration.certificate = c;
  }

  return {
    ...old,
    welcome: { ...old.welcome },
    modules: { ...old.modules, bundles_to_install: bundles },
    infrastructure,
    configuration,
  };
}
