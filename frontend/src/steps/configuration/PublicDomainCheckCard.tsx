import type { ComponentChildren } from "preact";
import { Alert, Card } from "../../kit/components";
import { IconLink } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";

export function PublicDomainCheckCard(props: { actions: ComponentChildren; methodError?: string }) {
  const { t } = useTranslation();
  return (
    <Card icon={<IconLink size={18} />} title={t("PublicDomainCheckCard.Title")} actions={props.actions} data-testid="http-card">
      <p class="qv-card-hint">{t("PublicDomainCheckCard.Intro")}</p>
      {props.methodError && <Alert class="qv-section-alert">{props.methodError}</Alert>}
    </Card>
  );
}
