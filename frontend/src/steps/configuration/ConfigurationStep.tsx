import { useEffect, useRef, useState } from "preact/hooks";
import { Alert, Button, Card, Checkbox, FieldMessage, TextField } from "../../kit/components";
import { IconCheckCircle, IconLink, IconMail, IconUser } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";
import { configurationRules, smtpPort, smtpRules } from "../../model/configuration";
import { defaultSystemModuleIds } from "../../model/resources";
import type { CertificateData, ConfigurationData, SmtpData } from "../../model/stepData";
import { ModulesSummary } from "../../summary/ModulesSummary";
import { useWizard } from "../../wizard/context";
import type { StepViewProps } from "../../wizard/types";
import { useErrorText } from "../../wizard/useErrorText";
import { PageHeader } from "../PageHeader";
import { CertificateCards } from "./CertificateCards";
import { checkCertificateSetup, checkDeploymentDomain, checkSmtpServer } from "./checks";

export function ConfigurationStep(props: StepViewProps<"configuration">) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { clearStepError, setStepErrors, registerBeforeNext, firstTimeInstallation, autoFilledWithMockData } = useWizard();
  const data = props.data;
  const locked = !firstTimeInstallation;
  const latest = useRef({ data, all: props.allStepData, mock: autoFilledWithMockData });
  latest.current = { data, all: props.allStepData, mock: autoFilledWithMockData };

  const [blurResult, setBlurResult] = useState<string | undefined>(undefined);
  const domainSeq = useRef(0);
  const [smtpBusy, setSmtpBusy] = useState(false);
  // The port field keeps its own text; the step data holds the number it reads as.
  const [portText, setPortText] = useState(data.smtp.port ? String(data.smtp.port) : "");

  const setSection = <K extends keyof ConfigurationData>(section: K, value: ConfigurationData[K]) => {
    latest.current = { ...latest.current, data: { ...latest.current.data, [section]: value } };
    props.onChange(section, value);
  };

  const setDomain = (field: "domain" | "noticeEmail", value: string) => {
    setSection("domain", { ...latest.current.data.domain, [field]: value });
    clearStepError(`domain.${field}`);
    if (field === "domain") {
      domainSeq.current += 1;
      setBlurResult(undefined);
    }
  };

  const onDomainBlur = (value: string) => {
    const domain = value.trim();
    if (!domain) {
      setBlurResult(undefined);
      return;
    }
    domainSeq.current += 1;
    const seq = domainSeq.current;
    void checkDeploymentDomain(domain).then((error) => {
      if (seq === domainSeq.current) setBlurResult(error);
    });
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
    registerBeforeNext(async () => {
      const { data: d, all, mock } = latest.current;
      const local = configurationRules(d);
      if (Object.keys(local).length > 0) {
        setStepErrors(local);
        return false;
      }
      const stepData = { ...all, configuration: d };
      const [domain, smtp, cert] = await Promise.all([
        checkDeploymentDomain(d.domain.domain.trim()),
        checkSmtpServer(d.smtp, mock),
        d.certificate.method === "automatic-http" || d.certificate.method === "manual" ? checkCertificateSetup(stepData, mock) : Promise.resolve({}),
      ]);
      const errors: Record<string, string> = { ...(domain ? { "domain.domain": domain } : {}), ...smtp, ...cert };
      setStepErrors(errors);
      return Object.keys(errors).length === 0;
    });
    return () => registerBeforeNext();
  }, []);

  const err = (key: string) => errorText(props.errors[key]);
  const modules = props.allStepData.modules;
  const infra = props.allStepData.infrastructure;
  const smtpAll = err("smtp.__all__");

  return (
    <div class="qv-step qv-step--with-summary">
      <div class="qv-step__main qv-cards">
        <PageHeader title={t("ConfigurationStep.Title")} subtitle={t("ConfigurationStep.Subtitle")} />
        <Card icon={<IconLink size={18} />} title={t("DeploymentDomainCard.Title")}>
          <div class="qv-grid-2">
            <TextField
              name="domain"
              label={t("DeploymentDomainCard.DomainLabel")}
              placeholder="platform.example.com"
              hint={t("DeploymentDomainCard.DomainHint")}
              value={data.domain.domain}
              disabled={locked}
              error={blurResult ? errorText(blurResult) : err("domain.domain")}
              onInput={(v) => setDomain("domain", v)}
              onBlur={onDomainBlur}
            />
            <TextField
              name="noticeEmail"
              type="email"
              label={t("DeploymentDomainCard.NoticeEmailLabel")}
              placeholder="admin@example.com"
              hint={t("DeploymentDomainCard.NoticeEmailHint")}
              value={data.domain.noticeEmail}
              disabled={locked}
              error={err("domain.noticeEmail")}
              onInput={(v) => setDomain("noticeEmail", v)}
            />
          </div>
        </Card>
        <CertificateCards
          cert={data.certificate}
          allStepData={props.allStepData}
          errors={props.errors}
          onCert={(c: CertificateData) => setSection("certificate", c)}
        />
        <Card
          icon={<IconMail size={18} />}
          title={t("SmtpCard.Title")}
          actions={
            <>
              {data.smtp.validated && (
                <span class="qv-verified" role="status" aria-label={t("SmtpCard.ConnectedAriaLabel")}>
                  <IconCheckCircle size={14} />
                  {t("SmtpCard.Connected")}
                </span>
              )}
              <Button size="s" variant="secondary" loading={smtpBusy} onClick={() => void validateSmtp()}>
                {t("SmtpCard.Validate")}
              </Button>
            </>
          }
        >
          <p class="qv-card-hint">{t("SmtpCard.Hint")}</p>
          {smtpAll && <Alert class="qv-section-alert">{smtpAll}</Alert>}
          <div class="qv-grid-2">
            <TextField
              name="smtpHost"
              label={t("SmtpCard.HostLabel")}
              placeholder="smtp.example.com"
              value={data.smtp.host}
              disabled={locked}
              error={err("smtp.host")}
              onInput={(v) => setSmtp("host", v)}
            />
            <TextField
              name="smtpPort"
              type="number"
              label={t("SmtpCard.PortLabel")}
              placeholder="587"
              value={portText}
              disabled={locked}
              error={err("smtp.port")}
              onInput={(v) => {
                setPortText(v);
                setSmtp("port", smtpPort(v));
              }}
            />
            <TextField
              name="smtpUsername"
              label={t("SmtpCard.UsernameLabel")}
              placeholder={t("SmtpCard.OptionalPlaceholder")}
              value={data.smtp.username}
              disabled={locked}
              error={err("smtp.username")}
              onInput={(v) => setSmtp("username", v)}
            />
            <TextField
              name="smtpPassword"
              type="password"
              label={t("SmtpCard.PasswordLabel")}
              placeholder={t("SmtpCard.OptionalPlaceholder")}
              value={data.smtp.password}
              disabled={locked}
              error={err("smtp.password")}
              onInput={(v) => setSmtp("password", v)}
            />
            <TextField
              name="smtpFrom"
              type="email"
              label={t("SmtpCard.FromLabel")}
              placeholder="no-reply@example.com"
              value={data.smtp.from}
              disabled={locked}
              error={err("smtp.from")}
              onInput={(v) => setSmtp("from", v)}
            />
            <TextField
              name="smtpFromName"
              label={t("SmtpCard.FromNameLabel")}
              value={data.smtp.fromName}
              disabled={locked}
              onInput={(v) => setSmtp("fromName", v)}
            />
          </div>
          <Checkbox
            class="qv-smtp-ssl"
            name="useSsl"
            label={t("SmtpCard.UseSsl")}
            checked={data.smtp.useSsl}
            disabled={locked}
            onChange={(v) => setSmtp("useSsl", v)}
          />
          {!data.smtp.useSsl && <FieldMessage id="qv-smtp-ssl-note" hint={t("SmtpCard.PlainTextWarning")} />}
        </Card>
        <Card icon={<IconUser size={18} />} title={t("AdminAccountCard.Title")}>
          <div class="qv-grid-2">
            <TextField
              name="firstName"
              label={t("AdminAccountCard.FirstNameLabel")}
              placeholder="John"
              value={data.admin.firstName}
              disabled={locked}
              error={err("admin.firstName")}
              onInput={(v) => setAdmin("firstName", v)}
            />
            <TextField
              name="lastName"
              label={t("AdminAccountCard.LastNameLabel")}
              placeholder="Doe"
              value={data.admin.lastName}
              disabled={locked}
              error={err("admin.lastName")}
              onInput={(v) => setAdmin("lastName", v)}
            />
            <TextField
              name="adminEmail"
              type="email"
              label={t("AdminAccountCard.EmailLabel")}
              placeholder="admin@example.com"
              hint={t("AdminAccountCard.EmailHint")}
              value={data.admin.email}
              disabled={locked}
              error={err("admin.email")}
              onInput={(v) => setAdmin("email", v)}
            />
            <TextField
              name="username"
              label={t("AdminAccountCard.UsernameLabel")}
              placeholder="admin"
              value={data.admin.username}
              disabled={locked}
              error={err("admin.username")}
              onInput={(v) => setAdmin("username", v)}
            />
          </div>
        </Card>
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
        deploymentDomain={data.domain.domain}
        smtpHost={data.smtp.host}
      />
    </div>
  );
}
