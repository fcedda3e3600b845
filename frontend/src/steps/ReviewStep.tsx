import type { ComponentChildren } from "preact";
import { Card, Tag } from "../kit/components";
import { IconCheckCircle } from "../kit/icons";
import { isolated, useTranslation } from "../kit/locale";
import { DNS_PROVIDER_NAMES } from "../model/configuration";
import { displayCores, formatMegabytes, moduleResources, requiredResources } from "../model/resources";
import type { MachineRow, StepData } from "../model/stepData";
import type { StepViewProps } from "../wizard/types";
import { PageHeader } from "./PageHeader";

// Rows left empty are not machines (they are not sent either): only filled rows count.
const connected = (rows: MachineRow[]) => {
  const filled = rows.filter((r) => r.hostname.trim() !== "");
  return filled.length > 0 && filled.every((r) => r.connectionCheck === "succeed") ? filled.length : 0;
};

export function certificateSummary(data: StepData): string | undefined {
  const c = data.configuration.certificate;
  const domain = data.configuration.domain.domain.trim();
  if (c.method === "manual") return c.manualCertPath.trim() && c.manualKeyPath.trim() ? "ServiceStatusRows.CertificateMethodUploaded" : undefined;
  if (!domain) return undefined;
  return c.method === "automatic-http" ? "ServiceStatusRows.CertificateMethodPublicDomainCheck" : DNS_PROVIDER_NAMES[c.dnsProvider];
}

function StatusRow(props: { ok: boolean; label: string; value?: ComponentChildren; testid?: string }) {
  return (
    <div class={`qv-review-row ${props.ok ? "qv-review-row--ok" : "qv-review-row--pending"}`} data-testid={props.testid}>
      <span class="qv-review-row__mark" aria-hidden="true">
        {props.ok ? <IconCheckCircle size={16} /> : <span class="qv-pending-mark" />}
      </span>
      <span class="qv-review-row__label">{props.label}</span>
      {props.value !== undefined && <bdi class="qv-review-row__value">{props.value}</bdi>}
    </div>
  );
}

export function ReviewStep(props: StepViewProps<"review">) {
  const { t, dir, language } = useTranslation();
  const all = props.allStepData;
  // A figure with its Latin unit: one left-to-right run in a right-to-left cell, as in the summary.
  const size = (mb: number) => isolated(dir, formatMegabytes(mb, language));
  const m = all.modules;
  const selected = new Set(m.bundles_to_install);
  const apps = m.modules.filter((x) => selected.has(x.id));
  const total = requiredResources(m.modules, m.bundles_to_install, m.installed_modules, m.installed_resources).all;
  const cores = (n: number) => t("Common.Cores", { count: displayCores(n) });
  const cp = connected(all.infrastructure.control_plane_nodes);
  const workers = connected(all.infrastructure.worker_nodes);
  const domain = all.configuration.domain.domain.trim();
  const cert = certificateSummary(all);
  const smtp = all.configuration.smtp;

  return (
    <div class="qv-step">
      <PageHeader title={t("ReviewStep.Title")} subtitle={t("ReviewStep.Subtitle")} />
      <div class="qv-review">
        <Card
          class="qv-review__apps"
          title={
            <>
              {t("ReviewStep.SelectedApps")} <Tag>{t("ReviewStep.AppsCount", { count: apps.length })}</Tag>
            </>
          }
        >
          <table class="qv-table" data-testid="apps-table">
            <thead>
              <tr>
                <th>{t("SelectedAppsTable.Module")}</th>
                <th>{t("SelectedAppsTable.Version")}</th>
                <th>{t("SelectedAppsTable.RequiredCpu")}</th>
                <th>{t("SelectedAppsTable.RequiredRam")}</th>
                <th>{t("SelectedAppsTable.RequiredStorage")}</th>
              </tr>
            </thead>
            <tbody>
              {apps.map((app) => {
                const r = moduleResources(app, selected);
                return (
                  <tr key={app.id}>
                    <td>{app.name}</td>
                    <td class="qv-mono">{app.version}</td>
                    <td>{cores(r.cpu)}</td>
                    <td>{size(r.memory_mb)}</td>
                    <td>{size(r.storage_mb)}</td>
                  </tr>
                );
              })}
              <tr class="qv-table__total">
                <td>{t("SelectedAppsTable.TotalRequired")}</td>
                <td />
                <td>{cores(total.cpu)}</td>
                <td>{size(total.memory_mb)}</td>
                <td>{size(total.storage_mb)}</td>
              </tr>
            </tbody>
          </table>
        </Card>
        <Card class="qv-review__config" title={t("ReviewStep.Configuration")}>
          <div class="qv-review-group">
            <StatusRow
              testid="review-control-plane"
              ok={cp > 0}
              label={cp > 0 ? t("VmConnectionRows.ControlPlaneConnected", { count: cp }) : t("VmConnectionRows.ControlPlaneNoneConnected")}
            />
            <StatusRow
              testid="review-workers"
              ok={workers > 0}
              label={workers > 0 ? t("VmConnectionRows.WorkerConnected", { count: workers }) : t("VmConnectionRows.WorkerNoneConnected")}
            />
          </div>
          <div class="qv-review-group">
            <StatusRow testid="review-domain" ok={!!domain} label={t("ServiceStatusRows.Domain")} value={domain || t("ServiceStatusRows.NotConfigured")} />
            <StatusRow
              testid="review-ssl"
              ok={!!cert}
              label={t("ServiceStatusRows.SslCertificate")}
              value={cert ? t(cert) : t("ServiceStatusRows.NotConfigured")}
            />
            <StatusRow
              testid="review-smtp"
              ok={!!smtp.host.trim()}
              label={t("ServiceStatusRows.SmtpHost")}
              value={smtp.host.trim() ? `${smtp.host}:${smtp.port}` : t("ServiceStatusRows.NotConfigured")}
            />
          </div>
        </Card>
      </div>
    </div>
  );
}
