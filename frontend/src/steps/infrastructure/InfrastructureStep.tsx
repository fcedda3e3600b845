import { useRef, useState } from "preact/hooks";
import { Alert, Button, Card, TextField, cx } from "../../kit/components";
import { IconCheck, IconCheckCircle, IconKey, IconPlus, IconServer, IconTrash, IconX, IconXCircle } from "../../kit/icons";
import { isolated, useTranslation } from "../../kit/locale";
import { flushPendingText } from "../../kit/pendingText";
import { failedRowText, isSshPortText, type ListKey } from "../../model/infrastructure";
import { defaultSystemModuleIds, displayCores, formatMegabytes, requiredResources } from "../../model/resources";
import type { MachineRow } from "../../model/stepData";
import { FilePathField } from "../../shell/FilePathField";
import { ModulesSummary } from "../../summary/ModulesSummary";
import { useWizard } from "../../wizard/context";
import type { StepViewProps } from "../../wizard/types";
import { useErrorText } from "../../wizard/useErrorText";
import { PageHeader } from "../PageHeader";
import { checkKeyPath, useInfrastructureStep } from "./useInfrastructureStep";

function ConnectionStatus(props: { rows: MachineRow[] }) {
  const { t } = useTranslation();
  const rows = props.rows;
  if (rows.length === 0 || rows.some((r) => !r.connectionCheck)) return null;
  const connected = rows.filter((r) => r.connectionCheck === "succeed").length;
  const ok = connected === rows.length;
  return (
    <span
      class={cx("qv-conn-status", ok ? "qv-conn-status--ok" : "qv-conn-status--fail")}
      data-state={ok ? "ok" : "fail"}
      role="status"
      aria-label={t("ConnectionStatus.AriaLabel", { connected, count: rows.length })}
    >
      {ok ? <IconCheckCircle size={14} /> : <IconXCircle size={14} />}
      {t("ConnectionStatus.Connected", { connected, total: rows.length })}
    </span>
  );
}

function VmRow(props: { row: MachineRow; label: string; error?: string; onInput: (v: string) => void; onRemove?: () => void }) {
  const { t } = useTranslation();
  const { row } = props;
  const text = props.error ?? (row.connectionCheck === "failed" ? t(failedRowText(row)) : undefined);
  const end =
    row.connectionCheck === "succeed" ? (
      <span class="qv-vm-mark qv-vm-mark--ok" role="img" aria-label={t("VmRow.Connected")}>
        <IconCheck size={16} />
      </span>
    ) : row.connectionCheck === "failed" ? (
      <span class="qv-vm-mark qv-vm-mark--fail" role="img" aria-label={t(row.hostname.trim() ? "VmRow.ConnectionFailed" : "VmRow.AddressRequired")}>
        <IconX size={16} />
      </span>
    ) : undefined;
  return (
    <div class="qv-vm-row" data-testid="vm-row">
      <TextField
        aria-label={props.label}
        dir="ltr"
        value={row.hostname}
        placeholder={t("VmRow.AddressPlaceholder")}
        error={text}
        onInput={props.onInput}
        end={end}
        after={
          props.onRemove && (
            <button type="button" class="omk-icon-button" aria-label={t("VmRow.DeleteVm")} onClick={props.onRemove}>
              <IconTrash size={16} />
            </button>
          )
        }
      />
    </div>
  );
}

export function InfrastructureStep(props: StepViewProps<"infrastructure">) {
  const { t, dir, language } = useTranslation();
  const errorText = useErrorText();
  const { clearStepError } = useWizard();
  const data = props.data;
  const modules = props.allStepData.modules;
  const ops = useInfrastructureStep(data, props.allStepData, props.onChange);
  const [busy, setBusy] = useState<Record<ListKey, boolean>>({ control_plane_nodes: false, worker_nodes: false });
  const [keyText, setKeyText] = useState<string | undefined>(undefined);
  const keySeq = useRef(0);

  const runKeyCheck = (value: string) => {
    keySeq.current += 1;
    const seq = keySeq.current;
    setKeyText(undefined);
    if (!value.trim()) return;
    void checkKeyPath(value).then((text) => {
      if (seq === keySeq.current) setKeyText(text);
    });
  };

  const validate = async (key: ListKey) => {
    flushPendingText();
    setBusy((b) => ({ ...b, [key]: true }));
    try {
      await ops.validateSection(key);
    } finally {
      setBusy((b) => ({ ...b, [key]: false }));
    }
  };

  const ssh = (key: "ssh_user" | "ssh_private_key_path" | "sshPrivateKeyPassword" | "ssh_port", value: string) => {
    ops.changeSsh(key, value);
    clearStepError(`ssh.${key}`);
  };

  const selection = modules.bundles_to_install.length > 0 ? modules.bundles_to_install : defaultSystemModuleIds;
  const need = requiredResources(modules.modules, modules.bundles_to_install).all;

  const section = (key: ListKey) => {
    const rows = data[key];
    const isWorkers = key === "worker_nodes";
    const family = isWorkers ? "WorkerVms" : "ControlPlaneVms";
    const request = errorText(props.errors[`${key}.request`]);
    return (
      <Card
        icon={<IconServer size={18} />}
        title={t(`${family}.Title`)}
        data-testid={`section-${key}`}
        actions={
          <>
            <ConnectionStatus rows={rows} />
            <Button size="s" variant="secondary" loading={busy[key]} onClick={() => void validate(key)}>
              {t(`${family}.Validate`)}
            </Button>
          </>
        }
      >
        <p class="qv-card-hint">
          {isWorkers
            ? t("WorkerVms.Hint", {
                count: 2,
                cpu: t("Common.Cores", { count: displayCores(need.cpu) }),
                memory: isolated(dir, formatMegabytes(need.memory_mb, language)),
                storage: isolated(dir, formatMegabytes(need.storage_mb, language)),
              })
            : t("ControlPlaneVms.Hint", { count: 3 })}
        </p>
        <div class="qv-column-heading">{t(`${family}.Address`)}</div>
        <div class="qv-vm-rows">
          {rows.map((row, i) => (
            <VmRow
              key={i}
              row={row}
              label={t(`${family}.Address`)}
              error={errorText(props.errors[`${key}.${i}`])}
              onInput={(v) => ops.setRow(key, i, { hostname: v })}
              onRemove={isWorkers && i >= 2 ? () => ops.removeWorker(i) : undefined}
            />
          ))}
        </div>
        {request && <Alert class="qv-section-alert">{request}</Alert>}
        {isWorkers && (
          <Button class="qv-add-vm" size="s" variant="tertiary" icon={<IconPlus size={16} />} onClick={ops.addWorker}>
            {t("WorkerVms.AddVm")}
          </Button>
        )}
      </Card>
    );
  };

  return (
    <div class="qv-step qv-step--with-summary">
      <div class="qv-step__main qv-cards">
        <PageHeader title={t("InfrastructureStep.Title")} subtitle={t("InfrastructureStep.Subtitle")} />
        <Card icon={<IconKey size={18} />} title={t("SshCredentials.Title")}>
          <div class="qv-grid-2">
            <TextField
              name="ssh_user"
              label={t("SshCredentials.SshUserLabel")}
              placeholder="ubuntu"
              hint={t("SshCredentials.SshUserHint")}
              value={data.ssh_user}
              error={errorText(props.errors["ssh.ssh_user"])}
              onInput={(v) => ssh("ssh_user", v)}
            />
            <FilePathField
              label={t("SshCredentials.PrivateKeyPathLabel")}
              placeholder="~/.ssh/id_ed25519"
              startFolder="~/.ssh"
              value={data.ssh_private_key_path}
              errorMessage={keyText ?? errorText(props.errors["ssh.ssh_private_key_path"])}
              onChange={(v) => {
                keySeq.current += 1;
                setKeyText(undefined);
                ssh("ssh_private_key_path", v);
              }}
              onBlur={runKeyCheck}
            />
            <TextField
              name="sshPrivateKeyPassword"
              type="password"
              label={t("SshCredentials.PrivateKeyPasswordLabel")}
              placeholder={t("SshCredentials.PrivateKeyPasswordPlaceholder")}
              hint={t("SshCredentials.PrivateKeyPasswordHint")}
              value={data.sshPrivateKeyPassword ?? ""}
              onInput={(v) => ssh("sshPrivateKeyPassword", v)}
            />
            <TextField
              name="ssh_port"
              inputMode="numeric"
              dir="ltr"
              label={t("SshCredentials.SshPortLabel")}
              placeholder="22"
              hint={t("SshCredentials.SshPortHint")}
              value={data.ssh_port ?? ""}
              error={errorText(props.errors["ssh.ssh_port"]) ?? (isSshPortText(data.ssh_port) ? undefined : t("SshCredentials.PortInvalid"))}
              onInput={(v) => ssh("ssh_port", v)}
            />
          </div>
        </Card>
        {section("control_plane_nodes")}
        {section("worker_nodes")}
      </div>
      <ModulesSummary
        modules={modules.modules}
        selectedIds={selection}
        installedIds={modules.installed_modules}
        installedResources={modules.installed_resources}
        showVmStatus
        controlPlaneVms={data.control_plane_nodes}
        workerVms={data.worker_nodes}
        vmConnectivityError={errorText(props.errors.vm_connectivity)}
        resourcesError={errorText(props.errors.resources)}
      />
    </div>
  );
}
