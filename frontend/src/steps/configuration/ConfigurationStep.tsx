import { useEffect, useRef, useState } from "preact/hooks";
import { Alert } from "../../kit/components";
import { useTranslation } from "../../kit/locale";
import { flushPendingText } from "../../kit/pendingText";
import { certificateCheckErrors, configurationRules, smtpRules } from "../../model/configuration";
import { defaultSystemModuleIds } from "../../model/resources";
import type { CertificateData, ConfigurationData, SmtpData } from "../../model/stepData";
import { ModulesSummary } from "../../summary/ModulesSummary";
import { useWizard } from "../../wizard/context";
import type { StepViewProps } from "../../wizard/types";
import { PageHeader } from "../PageHeader";
import { AdminAccountCard } from "./AdminAccountCard";
import { CertificateCards } from "./CertificateCards";
import { DeploymentDomainCard } from "./DeploymentDomainCard";
import { SmtpCard } from "./SmtpCard";
import { checkCertificateSetup, checkDeploymentDomain, checkSmtpServer } from "./checks";

export function ConfigurationStep(props: StepViewProps<"configuration">) {
  const { t } = useTranslation();
  const { clearStepError, setStepErrors, registerBeforeNext, firstTimeInstallation, autoFilledWithMockData, lastRun, install } = useWizard();
  const data = props.data;
  const errorsRef = useRef(props.errors);
  errorsRef.current = props.errors;
  const locked = !firstTimeInstallation;
  // What comes next: the run that stopped is tried again, or the completed one gets its additions.
  const lockedNotice = lastRun !== null || install.run.error !== null ? "ConfigurationStep.LockedNotice" : "ConfigurationStep.LockedNoticeCompleted";
  const latest = useRef({ data, all: props.allStepData, mock: autoFilledWithMockData });
  latest.current = { data, all: props.allStepData, mock: autoFilledWithMockData };

  const [smtpBusy, setSmtpBusy] = useState(false);
  const [domainMarked, setDomainMarked] = useState(false);
  const setSection = <K extends keyof ConfigurationData>(section: K, value: ConfigurationData[K]) => {
    latest.current = { ...latest.current, data: { ...latest.current.data, [section]: value } };
    props.onChange(section, value);
  };

  const setDomain = (field: "domain" | "noticeEmail", value: string) => {
    setSection("domain", { ...latest.current.data.domain, [field]: value });
    clearStepError(`domain.${field}`);
  };

  const setSmtp = (field: keyof SmtpData, value: unknown) => {
    setSection("smtp", { ...latest.current.data.smtp, [field]: value, validated: false });
    clearStepError(`smtp.${field}`);
  };

  const setAdmin = (field: keyof ConfigurationData["admin"], value: string) => {
    setSection("admin", { ...latest.current.data.admin, [field]: value });
    clearStepError(`admin.${field}`);
  };

  const validateSmtp = async () => {
    flushPendingText();
    setSmtpBusy(true);
    try {
      const smtp = latest.current.data.smtp;
      let errors = smtpRules(smtp);
      if (Object.keys(errors).length === 0) errors = await checkSmtpServer(smtp, latest.current.mock);
      setStepErrors(errors);
      setSection("smtp", { ...latest.current.data.smtp, validated: Object.keys(errors).length === 0 });
    } finally {
      setSmtpBusy(false);
    }
  };

  useEffect(() => {
    const check = async (): Promise<boolean> => {
      const { data: d, all, mock } = latest.current;
      const local = configurationRules(d);
      if (Object.keys(local).length > 0) {
        // What the certificate's own check said of the pair still holds until a field of it
        // changes (a change clears its field's text).
        setStepErrors({ ...certificateCheckErrors(errorsRef.current, d.certificate), ...local });
        return false;
      }
      const stepData = { ...all, configuration: d };
      const [domain, smtp, cert] = await Promise.all([
        checkDeploymentDomain(d.domain.domain.trim()),
        checkSmtpServer(d.smtp, mock),
        d.certificate.method === "automatic-http" || d.certificate.method === "manual" ? checkCertificateSetup(stepData, mock) : Promise.resolve({}),
      ]);
      // Answers changed while the checks ran are checked before the step is left.
      flushPendingText();
      if (latest.current.data !== d) return check();
      const errors: Record<string, string> = { ...(domain ? { "domain.domain": domain } : {}), ...smtp, ...cert };
      setStepErrors(errors);
      return Object.keys(errors).length === 0;
    };
    registerBeforeNext(check);
    return () => registerBeforeNext();
  }, []);

  const modules = props.allStepData.modules;
  const infra = props.allStepData.infrastructure;

  return (
    <div class="qv-step qv-step--with-summary">
      <div class="qv-step__main qv-cards">
        <PageHeader title={t("ConfigurationStep.Title")} subtitle={t("ConfigurationStep.Subtitle")} />
        {locked && (
          <Alert tone="info" class="qv-locked-notice">
            <span data-testid="configuration-locked">{t(lockedNotice)}</span>
          </Alert>
        )}
        <DeploymentDomainCard domain={data.domain} errors={props.errors} locked={locked} onField={setDomain} onMarked={setDomainMarked} />
        <CertificateCards
          cert={data.certificate}
          stepData={() => ({ ...latest.current.all, configuration: latest.current.data })}
          errors={props.errors}
          onCert={(c: CertificateData) => setSection("certificate", c)}
        />
        <SmtpCard smtp={data.smtp} errors={props.errors} locked={locked} busy={smtpBusy} onField={setSmtp} onValidate={() => void validateSmtp()} />
        <AdminAccountCard admin={data.admin} errors={props.errors} locked={locked} onField={setAdmin} />
      </div>
      <ModulesSummary
        modules={modules.modules}
        selectedIds={modules.bundles_to_install.length > 0 ? modules.bundles_to_install : defaultSystemModuleIds}
        installedIds={modules.installed_modules}
        installedResources={modules.installed_resources}
        showVmStatus
        controlPlaneVms={infra.control_plane_nodes}
        workerVms={infra.worker_nodes}
        adminEmail={data.admin.email}
        // A domain marked invalid in its field is not shown as the chosen one.
        deploymentDomain={domainMarked || props.errors["domain.domain"] ? undefined : data.domain.domain}
        smtpHost={data.smtp.host}
      />
    </div>
  );
}
