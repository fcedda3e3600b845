// Rules of the Configuration step and of the certificate cards that need no view.
import type { CertificateData, ConfigurationData, DnsProvider, SmtpData } from "./stepData";

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

type Errors = Record<string, string>;

function email(value: string, key: string, errors: Errors) {
  const v = value.trim();
  if (!v) errors[key] = "Validation.Required";
  else if (!EMAIL_PATTERN.test(v)) errors[key] = "Validation.EmailIncorrect";
}

function required(value: string, key: string, errors: Errors) {
  if (!String(value ?? "").trim()) errors[key] = "Validation.Required";
}

export const DNS_PROVIDER_FIELDS: Record<DnsProvider, Array<keyof CertificateData>> = {
  cloudflare: ["cloudflareApiToken"],
  route53: ["route53AccessKeyId", "route53SecretAccessKey", "route53Region", "route53HostedZoneId"],
  digitalocean: ["digitaloceanApiToken"],
  hetzner: ["hetznerApiKey"],
  rfc2136: ["rfc2136Nameserver", "rfc2136TsigKeyName", "rfc2136TsigAlgorithm", "rfc2136TsigSecret"],
};

export const DNS_PROVIDER_NAMES: Record<DnsProvider, string> = {
  cloudflare: "Cloudflare",
  route53: "AWS Route53",
  digitalocean: "DigitalOcean DNS",
  hetzner: "Hetzner DNS",
  rfc2136: "RFC2136 Generic DNS",
};

/** Required fields of the chosen certificate method, keyed `certificate.<field>`. */
export function certificateRules(c: CertificateData): Errors {
  const errors: Errors = {};
  if (c.method === "automatic-dns") {
    for (const field of DNS_PROVIDER_FIELDS[c.dnsProvider] ?? []) required(String(c[field] ?? ""), `certificate.${field}`, errors);
  } else if (c.method === "manual") {
    required(c.manualCertPath, "certificate.manualCertPath", errors);
    required(c.manualKeyPath, "certificate.manualKeyPath", errors);
  }
  return errors;
}

/**
 * The errors that the certificate's check left on the step and that the local rules do not
 * decide: those of the chosen method's fields (the check's word on the pair, a public domain
 * check that failed).
 */
export function certificateCheckErrors(errors: Errors, c: CertificateData): Errors {
  const rules = certificateRules(c);
  const fields = c.method === "manual" ? ["manualCertPath", "manualKeyPath", "method"] : c.method === "automatic-http" ? ["method"] : [];
  const out: Errors = {};
  for (const field of fields) {
    const key = `certificate.${field}`;
    if (errors[key] && !(key in rules)) out[key] = errors[key];
  }
  return out;
}

export function smtpRules(s: SmtpData): Errors {
  const errors: Errors = {};
  required(s.host, "smtp.host", errors);
  if (!s.port) errors["smtp.port"] = "Validation.Required";
  email(s.from, "smtp.from", errors);
  return errors;
}

export function configurationRules(c: ConfigurationData): Errors {
  const errors: Errors = {};
  required(c.domain.domain, "domain.domain", errors);
  if (c.certificate.method !== "manual") email(c.domain.noticeEmail, "domain.noticeEmail", errors);
  Object.assign(errors, certificateRules(c.certificate), smtpRules(c.smtp));
  required(c.admin.firstName, "admin.firstName", errors);
  required(c.admin.lastName, "admin.lastName", errors);
  email(c.admin.email, "admin.email", errors);
  required(c.admin.username, "admin.username", errors);
  return errors;
}

/** The port field's text as stored: its number, 0 when empty or no number. */
export function smtpPort(text: string): number {
  const n = Number(text.trim());
  return text.trim() === "" || !Number.isFinite(n) ? 0 : n;
}

export const DOMAIN_CODES: Record<string, string> = {
  domain_required: "Validation.Required",
  domain_scheme: "ServerValidation.DomainScheme",
  domain_path: "ServerValidation.DomainPath",
  domain_wildcard: "ServerValidation.DomainWildcard",
  domain_port: "ServerValidation.DomainPort",
  domain_whitespace: "ServerValidation.DomainWhitespace",
  domain_non_ascii: "ServerValidation.DomainNonAscii",
  domain_is_ip: "ServerValidation.DomainIsIp",
  domain_syntax: "ServerValidation.DomainSyntax",
  domain_not_fqdn: "ServerValidation.DomainNotFqdn",
  domain_tld: "ServerValidation.DomainTld",
};

type FieldError = { code?: string; message?: string | null };
type ErrorMapValue = Record<string, FieldError[]>;

const isErrorMap = (v: unknown): v is ErrorMapValue => !!v && typeof v === "object" && !Array.isArray(v) && Object.values(v).every((x) => Array.isArray(x));

/** A rejection that is no field-error map (a transport failure, a text): its text. */
export function plainRejectionText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") return (err as { message: string }).message;
  return String(err);
}

/** The domain check's rejection as the error of `domain.domain`, if any. */
export function domainError(err: unknown): string | undefined {
  if (!isErrorMap(err)) return plainRejectionText(err);
  const first = err.hostname?.[0];
  if (!first) return undefined;
  return (first.code && DOMAIN_CODES[first.code]) || first.message || first.code || undefined;
}

/** The SMTP check's rejection as errors under `smtp.`; `schema` counts as the whole form. */
export function smtpErrors(err: unknown): Errors {
  if (!isErrorMap(err)) return { "smtp.__all__": plainRejectionText(err) };
  const errors: Errors = {};
  for (const [field, list] of Object.entries(err)) {
    const message = list[0]?.message;
    const key = `smtp.${field === "schema" ? "__all__" : field}`;
    if (message && !(key in errors)) errors[key] = message;
  }
  return errors;
}

const CERT_FIELDS: Record<string, string> = { http01: "method", cert_path: "manualCertPath", key_path: "manualKeyPath" };

/** The certificate check's rejection as errors under `certificate.`. */
export function certificateErrors(err: unknown): Errors {
  if (!isErrorMap(err)) return { "certificate.method": plainRejectionText(err) };
  const errors: Errors = {};
  for (const [field, target] of Object.entries(CERT_FIELDS)) {
    const message = err[field]?.[0]?.message;
    if (message) errors[`certificate.${target}`] = message;
  }
  return errors;
}
