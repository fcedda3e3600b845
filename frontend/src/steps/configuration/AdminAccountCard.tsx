import { Card, TextField } from "../../kit/components";
import { IconUser } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";
import type { ConfigurationData } from "../../model/stepData";
import { useErrorText } from "../../wizard/useErrorText";

type AdminData = ConfigurationData["admin"];

export function AdminAccountCard(props: {
  admin: AdminData;
  errors: Record<string, string>;
  locked: boolean;
  onField: (field: keyof AdminData, value: string) => void;
}) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const admin = props.admin;
  const locked = props.locked;
  const err = (field: string) => errorText(props.errors[`admin.${field}`]);
  const set = props.onField;
  return (
    <Card icon={<IconUser size={18} />} title={t("AdminAccountCard.Title")}>
      <div class="qv-grid-2">
        <TextField
          name="firstName"
          label={t("AdminAccountCard.FirstNameLabel")}
          placeholder="John"
          value={admin.firstName}
          disabled={locked}
          error={err("firstName")}
          onInput={(v) => set("firstName", v)}
        />
        <TextField
          name="lastName"
          label={t("AdminAccountCard.LastNameLabel")}
          placeholder="Doe"
          value={admin.lastName}
          disabled={locked}
          error={err("lastName")}
          onInput={(v) => set("lastName", v)}
        />
        <TextField
          name="adminEmail"
          type="email"
          label={t("AdminAccountCard.EmailLabel")}
          placeholder="admin@example.com"
          hint={t("AdminAccountCard.EmailHint")}
          value={admin.email}
          disabled={locked}
          error={err("email")}
          onInput={(v) => set("email", v)}
        />
        <TextField
          name="username"
          label={t("AdminAccountCard.UsernameLabel")}
          placeholder="admin"
          value={admin.username}
          disabled={locked}
          error={err("username")}
          onInput={(v) => set("username", v)}
        />
      </div>
    </Card>
  );
}
