// The wizard's own shape of the operator's answers, one record per step.
import { emptyNodeResources, type InstalledResources, type Module, type NodeResources } from "./resources";

export interface WelcomeData {
  termsAccepted: boolean;
  telemetryEnabled: boolean;
}

export interface ModulesData {
  modules: Module[];
  bundles_to_install: string[];
  installed_modules: Set<string>;
  installed_resources: InstalledResources;
}

export type ConnectionCheck = "succeed" | "failed";

export interface MachineRow {
  hostname: string;
  connectionCheck?: ConnectionCheck;
  /** Why the last check failed, as the back end's cause code ("auth_failed", "timeout" ...). */
  failureCause?: string;
  resources: NodeResources;
}

export interface InfrastructureData {
  control_plane_nodes: MachineRow[];
  worker_nodes: MachineRow[];
  ssh_user: string;
  ssh_private_key_path: string;
  sshPrivateKeyPassword?: string;
  ssh_port?: string;
  devBypassConnectivity?: boolean;
  vmsValidated?: boolean;
  vmResources?: NodeResources;
}

export type CertificateMethod = "automatic-dns" | "automatic-http" | "manual";
export type DnsProvider = "cloudflare" | "route53" | "digitalocean" | "hetzner" | "rfc2136";

export interface CertificateData {
  method: CertificateMethod;
  dnsProvider: DnsProvider;
  cloudflareApiToken: string;
  route53AccessKeyId: string;
  route53SecretAccessKey: string;
  route53Region: string;
  route53HostedZoneId: string;
  digitaloceanApiToken: string;
  hetznerApiKey: string;
  rfc2136Nameserver: string;
  rfc2136TsigKeyName: string;
  rfc2136TsigAlgorithm: string;
  rfc2136TsigSecret: string;
  manualCertPath: string;
  manualKeyPath: string;
  validated?: boolean;
}

export interface SmtpData {
  host: string;
  port: number;
  username: string;
  password: string;
  from: string;
  fromName: string;
  useSsl: boolean;
  validated?: boolean;
}

export interface ConfigurationData {
  domain: { domain: string; noticeEmail: string };
  certificate: CertificateData;
  smtp: SmtpData;
  admin: { firstName: string; lastName: string; email: string; username: string };
}

export interface StepData {
  welcome: WelcomeData;
  modules: ModulesData;
  infrastructure: InfrastructureData;
  configuration: ConfigurationData;
  review: Record<string, never>;
  install: Record<string, never>;
}

export type StepId = keyof StepData;

export const initialWelcome = (): WelcomeData => ({ termsAccepted: false, telemetryEnabled: false });

export const initialModules = (): ModulesData => ({
  modules: [],
  bundles_to_install: [],
  installed_modules: new Set(),
  installed_resources: {},
});

export const newMachineRow = (hostname = ""): MachineRow => ({ hostname, resources: { ...emptyNodeResources } });

export const initialInfrastructure = (): InfrastructureData => ({
  control_plane_nodes: [],
  worker_nodes: [],
  ssh_user: "",
  ssh_private_key_path: "",
});

export const initialCertificate = (): CertificateData => ({
  method: "automatic-dns",
  dnsProvider: "cloudflare",
  cloudflareApiToken: "",
  route53AccessKeyId: "",
  route53SecretAccessKey: "",
  route53Region: "",
  route53HostedZoneId: "",
  digitaloceanApiToken: "",
  hetznerApiKey: "",
  rfc2136Nameserver: "",
  rfc2136TsigKeyName: "",
  rfc2136TsigAlgorithm: "",
  rfc2136TsigSecret: "",
  manualCertPath: "",
  manualKeyPath: "",
});

export const initialSmtp = (): SmtpData => ({
  host: "",
  port: 587,
  username: "",
  password: "",
  from: "",
  fromName: "",
  useSsl: false,
});

export const initialConfiguration = (): ConfigurationData => ({
  domain: { domain: "", noticeEmail: "" },
  certificate: initialCertificate(),
  smtp: initialSmtp(),
  admin: { firstName: "", lastName: "", email: "", username: "" },
});

export const initialStepData = (): StepData => ({
  welcome: initialWelcome(),
  modules: initialModules(),
  infrastructure: initialInfrastructure(),
  configuration: initialConfiguration(),
  review: {},
  install: {},
});

export type ErrorMapText = Record<string, string>;
export type StepErrors = Record<StepId, ErrorMapText>;

export const emptyStepErrors = (): StepErrors => ({
  welcome: {},
  modules: {},
  infrastructure: {},
  configuration: {},
  review: {},
  install: {},
});
