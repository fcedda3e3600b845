import { Alert, Card, Select, TextField } from "../../kit/components";
import { IconLink } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";
import { DNS_PROVIDER_FIELDS, DNS_PROVIDER_NAMES } from "../../model/configuration";
import type { CertificateData, DnsProvider } from "../../model/stepData";
import type { ComponentChildren } from "preact";

type FieldSpec = { field: keyof CertificateData; label: string; type: "text" | "password"; placeholder: string; placeholderIsKey?: boolean };

const PROVIDER_FIELDS: Record<DnsProvider, FieldSpec[]> = {
  cloudflare: [
    {
      field: "cloudflareApiToken",
      label: "DnsProviderCard.ApiTokenLabel",
      type: "password",
      placeholder: "DnsProviderCard.CloudflareApiTokenPlaceholder",
      placeholderIsKey: true,
    },
  ],
  route53: [
    { field: "route53AccessKeyId", label: "DnsProviderCard.AccessKeyIdLabel", type: "text", placeholder: "AKIA..." },
    {
      field: "route53SecretAccessKey",
      label: "DnsProviderCard.SecretAccessKeyLabel",
      type: "password",
      placeholder: "DnsProviderCard.SecretAccessKeyPlaceholder",
      placeholderIsKey: true,
    },
    { field: "route53Region", label: "DnsProviderCard.RegionLabel", type: "text", placeholder: "us-east-1" },
    { field: "route53HostedZoneId", label: "DnsProviderCard.HostedZoneIdLabel", type: "text", placeholder: "Z0123456789ABCDEFGHIJ" },
  ],
  digitalocean: [
    {
      field: "digitaloceanApiToken",
      label: "DnsProviderCard.ApiTokenLabel",
      type: "password",
      placeholder: "DnsProviderCard.DigitaloceanApiTokenPlaceholder",
      placeholderIsKey: true,
    },
  ],
  hetzner: [
    {
      field: "hetznerApiKey",
      label: "DnsProviderCard.ApiTokenLabel",
      type: "password",
      placeholder: "DnsProviderCard.HetznerApiTokenPlaceholder",
      placeholderIsKey: true,
    },
  ],
  rfc2136: [
    { field: "rfc2136Nameserver", label: "DnsProviderCard.NameserverLabel", type: "text", placeholder: "ns1.example.com:53" },
    { field: "rfc2136TsigKeyName", label: "DnsProviderCard.TsigKeyNameLabel", type: "text", placeholder: "acme-key." },
    { field: "rfc2136TsigAlgorithm", label: "DnsProviderCard.TsigAlgorithmLabel", type: "text", placeholder: "hmac-sha256" },
    {
      field: "rfc2136TsigSecret",
      label: "DnsProviderCard.TsigSecretLabel",
      type: "password",
      placeholder: "DnsProviderCard.TsigSecretPlaceholder",
      placeholderIsKey: true,
    },
  ],
};

export function DnsProviderCard(props: {
  cert: CertificateData;
  locked: boolean;
  actions: ComponentChildren;
  fieldError: (field: string) => string | undefined;
  methodError?: string;
  onField: (field: keyof CertificateData, value: string) => void;
  onProvider: (provider: DnsProvider) => void;
}) {
  const { t } = useTranslation();
  const cert = props.cert;
  return (
    <Card icon={<IconLink size={18} />} title={t("DnsProviderCard.Title")} actions={props.actions} data-testid="dns-card">
      <div class="qv-grid-2">
        <Select
          name="dnsProvider"
          label={t("DnsProviderCard.ProviderLabel")}
          value={cert.dnsProvider}
          disabled={props.locked}
          onChange={(v) => props.onProvider(v as DnsProvider)}
          options={(Object.keys(DNS_PROVIDER_FIELDS) as DnsProvider[]).map((p) => ({ value: p, label: DNS_PROVIDER_NAMES[p] }))}
        />
        {PROVIDER_FIELDS[cert.dnsProvider].map((f) => (
          <TextField
            key={f.field}
            name={f.field}
            type={f.type}
            label={t(f.label)}
            placeholder={f.placeholderIsKey ? t(f.placeholder) : f.placeholder}
            value={String(cert[f.field] ?? "")}
            disabled={props.locked}
            error={props.fieldError(f.field)}
            onInput={(v) => props.onField(f.field, v)}
          />
        ))}
      </div>
      {props.methodError && <Alert class="qv-section-alert">{props.methodError}</Alert>}
    </Card>
  );
}
