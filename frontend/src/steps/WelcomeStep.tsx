import { useState } from "preact/hooks";
import { Card, Checkbox, LinkButton, Modal } from "../kit/components";
import { TransWithElements, useTranslation } from "../kit/locale";
import type { StepData } from "../model/stepData";
import { DOCS_URL, WEBSITE_URL } from "../settings";
import { useWizard } from "../wizard/context";
import type { StepViewProps } from "../wizard/types";
import { useErrorText } from "../wizard/useErrorText";
import { PageHeader } from "./PageHeader";

const LOCALE_PREFIXES: Record<string, string> = {
  de: "/de",
  "de-ch": "/de-ch",
  fr: "/fr",
  es: "/es",
  it: "/it",
  tr: "/tr",
  uk: "/ua",
};

export function localePrefix(locale: string): string {
  return LOCALE_PREFIXES[locale.toLowerCase()] ?? "";
}

export function welcomeLinks(locale: string) {
  const prefix = localePrefix(locale);
  return {
    guide: `${DOCS_URL}/documentation/en/platform-installation-guide/about-this-guide`,
    terms: `${WEBSITE_URL}${prefix}/terms-of-use`,
    privacy: `${WEBSITE_URL}${prefix}/privacy-notice`,
  };
}

export const welcomeValidator = (data: StepData) => data.welcome.termsAccepted === true;

export const welcomeErrorCollector = (data: StepData): Record<string, string> =>
  data.welcome.termsAccepted ? {} : { termsAccepted: "Validation.TermsNotAccepted" };

const TELEMETRY_ITEMS = [
  "TelemetryAgreement.ItemInstallAttempts",
  "TelemetryAgreement.ItemModules",
  "TelemetryAgreement.ItemDeploymentConfig",
  "TelemetryAgreement.ItemDeploymentSize",
  "TelemetryAgreement.ItemEnvironment",
  "TelemetryAgreement.ItemDeploymentId",
];

function OutsideLink(props: { href: string; children: string }) {
  return (
    <a class="qv-link" href={props.href} target="_blank" rel="noreferrer noopener">
      {props.children}
    </a>
  );
}

export function TelemetryAgreement(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Modal open={props.open} onClose={props.onClose} size="m" title={t("TelemetryAgreement.Title")}>
      <p>{t("TelemetryAgreement.Intro")}</p>
      <p>{t("TelemetryAgreement.IncludesHeading")}</p>
      <ul class="qv-list">
        {TELEMETRY_ITEMS.map((key) => (
          <li key={key}>{t(key)}</li>
        ))}
      </ul>
      <p>{t("TelemetryAgreement.Details")}</p>
    </Modal>
  );
}

export function WelcomeStep(props: StepViewProps<"welcome">) {
  const { t, locale } = useTranslation();
  const { clearStepError } = useWizard();
  const errorText = useErrorText();
  const [noticeOpen, setNoticeOpen] = useState(false);
  const links = welcomeLinks(locale);
  const termsError = errorText(props.errors.termsAccepted);

  return (
    <div class="qv-step qv-step--welcome">
      <PageHeader
        title={t("WelcomeStep.Title")}
        subtitle={
          <TransWithElements
            text={t("WelcomeStep.Subtitle")}
            elements={{ installationGuide: <OutsideLink href={links.guide}>{t("WelcomeStep.InstallationGuide")}</OutsideLink> }}
          />
        }
      />
      <Card class="qv-welcome-card">
        <div class="qv-welcome-boxes">
          <Checkbox
            name="termsAccepted"
            checked={props.data.termsAccepted}
            error={termsError}
            onChange={(checked) => {
              props.onChange("termsAccepted", checked);
              clearStepError("termsAccepted");
            }}
            label={
              <TransWithElements
                text={t("WelcomeStep.TermsAccept")}
                elements={{
                  terms: <OutsideLink href={links.terms}>{t("WelcomeStep.TermsLink")}</OutsideLink>,
                  privacy: <OutsideLink href={links.privacy}>{t("WelcomeStep.PrivacyLink")}</OutsideLink>,
                }}
              />
            }
          />
          <Checkbox
            name="telemetryEnabled"
            checked={props.data.telemetryEnabled}
            onChange={(checked) => props.onChange("telemetryEnabled", checked)}
            label={
              <TransWithElements
                text={t("WelcomeStep.Telemetry")}
                elements={{ learnMore: <LinkButton onClick={() => setNoticeOpen(true)}>{t("WelcomeStep.TelemetryLearnMore")}</LinkButton> }}
              />
            }
          />
        </div>
      </Card>
      <TelemetryAgreement open={noticeOpen} onClose={() => setNoticeOpen(false)} />
    </div>
  );
}
