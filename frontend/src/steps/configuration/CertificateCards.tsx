import { useState } from "preact/hooks";
import { Alert, Button, Card, RadioGroup, Select, TextField } from "../../kit/components";
import { IconCheckCircle, IconFile, IconLink, IconShield } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";
import { certificateRules, DNS_PROVIDER_FIELDS, DNS_PROVIDER_NAMES } from "../../model/configuration";
import type { CertificateData, CertificateMethod, DnsProvider, StepData } from "../../model/stepData";
import { FilePathField } from "../../shell/FilePathField";
import { useWizard } from "../../wizard/context";
import { useErrorText } from "../../wizard/useErrorText";
import { checkCertificateSetup } from "./checks";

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

export function CertificateCards(props: {
  cert: CertificateData;
  allStepData: StepData;
  errors: Record<string, string>;
  onCert: (c: CertificateData) => void;
}) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { clearStepError, setStepErrors, firstTimeInstallation, autoFilledWithMockData } = useWizard();
  const [busy, setBusy] = useState(false);
  const cert = props.cert;
  const locked = !firstTimeInstallation;

  const setField = (field: keyof CertificateData, value: string) => {
    props.onCert({ ...cert, [field]: value, validated: false });
    clearStepError(`certificate.${field}`);
  };
  const setChoice = (patch: Partial<CertificateData>) => props.onCert({ ...cert, ...patch, validated: false });

  const validate = async () => {
    setBusy(true);
    try {
      let errors = certificateRules(cert);
      if (cert.method !== "automatic-dns" && Object.keys(errors).length === 0) {
        errors = await checkCertificateSetup(
          { ...props.allStepData, configuration: { ...props.allStepData.configuration, certificate: cert } },
          autoFilledWithMockData,
        );
      }
      setStepErrors(errors);
      props.onCert({ ...cert, validated: Object.keys(errors).length === 0 });
    } finally {
      setBusy(false);
    }
  };

  const family = cert.method === "automatic-dns" ? "DnsProviderCard" : cert.method === "automatic-http" ? "PublicDomainCheckCard" : "UploadCertificateCard";
  const actions = (
    <>
      {cert.validated && (
        <span class="qv-verified" role="status" aria-label={t(`${family}.VerifiedAriaLabel`)}>
          <IconCheckCircle size={14} />
          {t(`${family}.Verified`)}
        </span>
      )}
      <Button size="s" variant="secondary" loading={busy} onClick={() => void validate()}>
        {t(`${family}.Validate`)}
      </Button>
    </>
  );
  const fieldError = (field: string) => errorText(props.errors[`certificate.${field}`]);
  const methodError = errorText(props.errors["certificate.method"]);

  return (
    <>
      <Card icon={<IconShield size={18} />} title={t("CertificateMethodCard.Title")}>
        <RadioGroup
          name="certificateMethod"
          value={cert.method}
          disabled={locked}
          onChange={(v) => setChoice({ method: v as CertificateMethod })}
          options={[
            { value: "automatic-dns", label: t("CertificateMethodCard.AutomaticDnsLabel"), hint: t("CertificateMethodCard.AutomaticDnsHint") },
            { value: "automatic-http", label: t("CertificateMethodCard.AutomaticHttpLabel"), hint: t("CertificateMethodCard.AutomaticHttpHint") },
            { value: "manual", label: t("CertificateMethodCard.ManualLabel"), hint: t("CertificateMethodCard.ManualHint") },
          ]}
        />
      </Card>
      {cert.method === "automatic-dns" && (
        <Card icon={<IconLink size={18} />} title={t("DnsProviderCard.Title")} actions={actions} data-testid="dns-card">
          <div class="qv-grid-2">
            <Select
              name="dnsProvider"
              label={t("DnsProviderCard.ProviderLabel")}
              value={cert.dnsProvider}
              disabled={locked}
              onChange={(v) => setChoice({ dnsProvider: v as DnsProvider })}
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
                disabled={locked}
                error={fieldError(f.field)}
                onInput={(v) => setField(f.field, v)}
              />
            ))}
          </div>
          {methodError && <Alert class="qv-section-alert">{methodError}</Alert>}
        </Card>
      )}
      {cert.method === "automatic-http" && (
        <Card icon={<IconLink size={18} />} title={t("PublicDomainCheckCard.Title")} actions={actions} data-testid="http-card">
          <p class="qv-card-hint">{t("PublicDomainCheckCard.Intro")}</p>
          {methodError && <Alert class="qv-section-alert">{methodError}</Alert>}
        </Card>
      )}
      {cert.method === "manual" && (
        <Card icon={<IconFile size={18} />} title={t("UploadCertificateCard.Title")} actions={actions} data-testid="upload-card">
          <p class="qv-card-hint">{t("UploadCertificateCard.Intro")}</p>
          <div class="qv-grid-2">
            <FilePathField
              label={t("UploadCertificateCard.CertFileLabel")}
              placeholder="/path/to/fullchain.pem"
              value={cert.manualCertPath}
              readOnly={locked}
              errorMessage={fieldError("manualCertPath")}
              onChange={(v) => setField("manualCertPath", v)}
            />
            <FilePathField
              label={t("UploadCertificateCard.KeyFileLabel")}
              placeholder="/path/to/privkey.pem"
              value={cert.manualKeyPath}
              readOnly={locked}
              errorMessage={fieldError("manualKeyPath")}
              onChange={(v) => setField("manualKeyPath", v)}
            />
          </div>
          {methodError && <Alert class="qv-section-alert">{methodError}</Alert>}
        </Card>
      )}
    </>
  );
}
