import type { ComponentChildren } from "preact";
import { Alert, Card } from "../../kit/components";
import { IconFile } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";
import type { CertificateData } from "../../model/stepData";
import { FilePathField } from "../../shell/FilePathField";

export function UploadCertificateCard(props: {
  cert: CertificateData;
  locked: boolean;
  actions: ComponentChildren;
  fieldError: (field: string) => string | undefined;
  methodError?: string;
  onField: (field: "manualCertPath" | "manualKeyPath", value: string) => void;
}) {
  const { t } = useTranslation();
  return (
    <Card icon={<IconFile size={18} />} title={t("UploadCertificateCard.Title")} actions={props.actions} data-testid="upload-card">
      <p class="qv-card-hint">{t("UploadCertificateCard.Intro")}</p>
      <div class="qv-grid-2">
        <FilePathField
          label={t("UploadCertificateCard.CertFileLabel")}
          placeholder="/path/to/fullchain.pem"
          value={props.cert.manualCertPath}
          readOnly={props.locked}
          errorMessage={props.fieldError("manualCertPath")}
          onChange={(v) => props.onField("manualCertPath", v)}
        />
        <FilePathField
          label={t("UploadCertificateCard.KeyFileLabel")}
          placeholder="/path/to/privkey.pem"
          value={props.cert.manualKeyPath}
          readOnly={props.locked}
          errorMessage={props.fieldError("manualKeyPath")}
          onChange={(v) => props.onField("manualKeyPath", v)}
        />
      </div>
      {props.methodError && <Alert class="qv-section-alert">{props.methodError}</Alert>}
    </Card>
  );
}
