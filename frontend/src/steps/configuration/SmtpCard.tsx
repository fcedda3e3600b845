import { useState } from "preact/hooks";
import { Alert, Button, Card, Checkbox, FieldMessage, TextField } from "../../kit/components";
import { IconCheckCircle, IconMail } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";
import { smtpPort } from "../../model/configuration";
import type { SmtpData } from "../../model/stepData";
import { useErrorText } from "../../wizard/useErrorText";

export function SmtpCard(props: {
  smtp: SmtpData;
  errors: Record<string, string>;
  locked: boolean;
  busy: boolean;
  onField: (field: keyof SmtpData, value: unknown) => void;
  onValidate: () => void;
}) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const smtp = props.smtp;
  const locked = props.locked;
  // The port field keeps its own text; the step data holds the number it reads as.
  const [portText, setPortText] = useState(smtp.port ? String(smtp.port) : "");
  const err = (key: string) => errorText(props.errors[`smtp.${key}`]);
  const smtpAll = err("__all__");
  const set = props.onField;

  return (
    <Card
      icon={<IconMail size={18} />}
      title={t("SmtpCard.Title")}
      actions={
        <>
          {smtp.validated && (
            <span class="qv-verified" role="status" aria-label={t("SmtpCard.ConnectedAriaLabel")}>
              <IconCheckCircle size={14} />
              {t("SmtpCard.Connected")}
            </span>
          )}
          <Button size="s" variant="secondary" loading={props.busy} onClick={props.onValidate}>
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
          value={smtp.host}
          disabled={locked}
          error={err("host")}
          onInput={(v) => set("host", v)}
        />
        <TextField
          name="smtpPort"
          type="number"
          label={t("SmtpCard.PortLabel")}
          placeholder="587"
          value={portText}
          disabled={locked}
          error={err("port")}
          onInput={(v) => {
            setPortText(v);
            set("port", smtpPort(v));
          }}
        />
        <TextField
          name="smtpUsername"
          label={t("SmtpCard.UsernameLabel")}
          placeholder={t("SmtpCard.OptionalPlaceholder")}
          value={smtp.username}
          disabled={locked}
          error={err("username")}
          onInput={(v) => set("username", v)}
        />
        <TextField
          name="smtpPassword"
          type="password"
          label={t("SmtpCard.PasswordLabel")}
          placeholder={t("SmtpCard.OptionalPlaceholder")}
          value={smtp.password}
          disabled={locked}
          error={err("password")}
          onInput={(v) => set("password", v)}
        />
        <TextField
          name="smtpFrom"
          type="email"
          label={t("SmtpCard.FromLabel")}
          placeholder="no-reply@example.com"
          value={smtp.from}
          disabled={locked}
          error={err("from")}
          onInput={(v) => set("from", v)}
        />
        <TextField name="smtpFromName" label={t("SmtpCard.FromNameLabel")} value={smtp.fromName} disabled={locked} onInput={(v) => set("fromName", v)} />
      </div>
      <Checkbox class="qv-smtp-ssl" name="useSsl" label={t("SmtpCard.UseSsl")} checked={smtp.useSsl} disabled={locked} onChange={(v) => set("useSsl", v)} />
      {!smtp.useSsl && <FieldMessage id="qv-smtp-ssl-note" hint={t("SmtpCard.PlainTextWarning")} />}
    </Card>
  );
}
