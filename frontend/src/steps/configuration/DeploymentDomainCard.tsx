import { useRef, useState } from "preact/hooks";
import { Card, TextField } from "../../kit/components";
import { IconLink } from "../../kit/icons";
import { useTranslation } from "../../kit/locale";
import type { ConfigurationData } from "../../model/stepData";
import { useErrorText } from "../../wizard/useErrorText";
import { checkDeploymentDomain } from "./checks";

type DomainData = ConfigurationData["domain"];

export function DeploymentDomainCard(props: {
  domain: DomainData;
  errors: Record<string, string>;
  locked: boolean;
  onField: (field: keyof DomainData, value: string) => void;
  /** Told whether the latest check on leaving the field marked the domain invalid. */
  onMarked?: (marked: boolean) => void;
}) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  // The answer of the latest check on leaving the field; a change makes pending answers stale.
  const [blurResult, setBlurResultState] = useState<string | undefined>(undefined);
  const setBlurResult = (result: string | undefined) => {
    setBlurResultState(result);
    props.onMarked?.(result !== undefined);
  };
  const domainSeq = useRef(0);

  const onInput = (field: keyof DomainData, value: string) => {
    props.onField(field, value);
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

  return (
    <Card icon={<IconLink size={18} />} title={t("DeploymentDomainCard.Title")}>
      <div class="qv-grid-2">
        <TextField
          name="domain"
          label={t("DeploymentDomainCard.DomainLabel")}
          placeholder="platform.example.com"
          hint={t("DeploymentDomainCard.DomainHint")}
          value={props.domain.domain}
          disabled={props.locked}
          error={blurResult ? errorText(blurResult) : errorText(props.errors["domain.domain"])}
          onInput={(v) => onInput("domain", v)}
          onBlur={onDomainBlur}
        />
        <TextField
          name="noticeEmail"
          type="email"
          label={t("DeploymentDomainCard.NoticeEmailLabel")}
          placeholder="admin@example.com"
          hint={t("DeploymentDomainCard.NoticeEmailHint")}
          value={props.domain.noticeEmail}
          disabled={props.locked}
          error={errorText(props.errors["domain.noticeEmail"])}
          onInput={(v) => onInput("noticeEmail", v)}
        />
      </div>
    </Card>
  );
}
