import { useRef, useState } from "preact/hooks";
import { Button } from "../../kit/components";
import { IconCheckCircle } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";
import { flushPendingText } from "../../kit/pendingText";
import { certificateRules } from "../../model/configuration";
import type { CertificateData, StepData } from "../../model/stepData";
import { useWizard } from "../../wizard/context";
import { useErrorText } from "../../wizard/useErrorText";
import { CertificateMethodCard } from "./CertificateMethodCard";
import { checkCertificateSetup } from "./checks";
import { DnsProviderCard } from "./DnsProviderCard";
import { PublicDomainCheckCard } from "./PublicDomainCheckCard";
import { UploadCertificateCard } from "./UploadCertificateCard";

export function CertificateCards(props: {
  cert: CertificateData;
  /** The answers as they stand now, the step's own included. */
  stepData: () => StepData;
  errors: Record<string, string>;
  onCert: (c: CertificateData) => void;
}) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { clearStepError, setStepErrors, firstTimeInstallation, autoFilledWithMockData } = useWizard();
  const [busy, setBusy] = useState(false);
  const cert = props.cert;
  const locked = !firstTimeInstallation;
  // The answers as last changed: two changes before the next render both build on it, so the
  // second does not drop the first.
  const latest = useRef(cert);
  latest.current = cert;
  const change = (next: CertificateData) => {
    latest.current = next;
    props.onCert(next);
  };

  const setField = (field: keyof CertificateData, value: string) => {
    change({ ...latest.current, [field]: value, validated: false });
    clearStepError(`certificate.${field}`);
  };
  const setChoice = (patch: Partial<CertificateData>) => change({ ...latest.current, ...patch, validated: false });
  // The public domain check's error belongs to that method: another method's card must not show it.
  const setMethod = (method: CertificateData["method"]) => {
    setChoice({ method });
    if (method !== cert.method) clearStepError("certificate.method");
  };

  const validate = async () => {
    // The check takes the text still being typed, in this card and in the domain's.
    flushPendingText();
    const stepData = props.stepData();
    const cert = stepData.configuration.certificate;
    setBusy(true);
    try {
      let errors = certificateRules(cert);
      if (cert.method !== "automatic-dns" && Object.keys(errors).length === 0) {
        errors = await checkCertificateSetup(stepData, autoFilledWithMockData);
      }
      setStepErrors(errors);
      // Answers changed while the check ran are kept, and not marked as checked.
      change({ ...latest.current, validated: Object.keys(errors).length === 0 && latest.current === cert });
    } finally {
      setBusy(false);
    }
  };

  const family = cert.method === "automatic-dns" ? "DnsProviderCard" : cert.method === "automatic-http" ? "PublicDomainCheckCard" : "UploadCertificateCard";
  const actions = (
    <>
      {/* The DNS card tests nothing with the provider: its mark says only that the fields are filled. */}
      {cert.validated &&
        (family === "DnsProviderCard" ? (
          <span class="qv-verified qv-verified--neutral" role="status" data-testid="dns-fields-complete">
            <IconCheckCircle size={14} />
            {t("DnsProviderCard.FieldsComplete")}
          </span>
        ) : (
          <span class="qv-verified" role="status" aria-label={t(`${family}.VerifiedAriaLabel`)}>
            <IconCheckCircle size={14} />
            {t(`${family}.Verified`)}
          </span>
        ))}
      <Button size="s" variant="secondary" loading={busy} onClick={() => void validate()}>
        {t(`${family}.Validate`)}
      </Button>
    </>
  );
  const fieldError = (field: string) => errorText(props.errors[`certificate.${field}`]);
  const methodError = errorText(props.errors["certificate.method"]);

  return (
    <>
      <CertificateMethodCard method={cert.method} locked={locked} onMethod={setMethod} />
      {cert.method === "automatic-dns" && (
        <DnsProviderCard
          cert={cert}
          locked={locked}
          actions={actions}
          fieldError={fieldError}
          methodError={methodError}
          onField={setField}
          onProvider={(dnsProvider) => setChoice({ dnsProvider })}
        />
      )}
      {cert.method === "automatic-http" && <PublicDomainCheckCard actions={actions} methodError={methodError} />}
      {cert.method === "manual" && (
        <UploadCertificateCard cert={cert} locked={locked} actions={actions} fieldError={fieldError} methodError={methodError} onField={setField} />
      )}
    </>
  );
}
