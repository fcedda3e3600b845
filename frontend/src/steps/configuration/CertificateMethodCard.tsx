import { Card, RadioGroup } from "../../kit/components";
import { IconShield } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";
import type { CertificateMethod } from "../../model/stepData";

export function CertificateMethodCard(props: { method: CertificateMethod; locked: boolean; onMethod: (method: CertificateMethod) => void }) {
  const { t } = useTranslation();
  return (
    <Card icon={<IconShield size={18} />} title={t("CertificateMethodCard.Title")}>
      <RadioGroup
        name="certificateMethod"
        value={props.method}
        disabled={props.locked}
        onChange={(v) => props.onMethod(v as CertificateMethod)}
        options={[
          { value: "automatic-dns", label: t("CertificateMethodCard.AutomaticDnsLabel"), hint: t("CertificateMethodCard.AutomaticDnsHint") },
          { value: "automatic-http", label: t("CertificateMethodCard.AutomaticHttpLabel"), hint: t("CertificateMethodCard.AutomaticHttpHint") },
          { value: "manual", label: t("CertificateMethodCard.ManualLabel"), hint: t("CertificateMethodCard.ManualHint") },
        ]}
      />
    </Card>
  );
}
