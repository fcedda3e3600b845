// The stored run that did not finish, and the step the next run starts with: on Review beside
// Install, where the operator decides. Once the run has started, its own page tells how it goes.
import { Alert } from "../kit/components";
import { isolated, useTranslation } from "../kit/locale";

export function ResumeNotice(props: { step: string; class?: string }) {
  const { t, dir } = useTranslation();
  return (
    <Alert tone="info" class={props.class ?? "qv-resume-notice"}>
      <span data-testid="resume-notice">{t("ResumeNotice.Text", { step: isolated(dir, props.step) })}</span>
    </Alert>
  );
}
