import type { ComponentChildren } from "preact";
import { IconCheckCircle, IconXCircle } from "../kit/icons";
import { isolated, useTranslation } from "../kit/locale";
import {
  displayCores,
  formatMegabytes,
  hasEnoughResources,
  moduleResources,
  requiredResources,
  type InstalledResources,
  type Module,
  type NodeResources,
} from "../model/resources";
import type { MachineRow } from "../model/stepData";

export interface ModulesSummaryProps {
  modules: Module[];
  selectedIds: readonly string[];
  installedIds?: Set<string>;
  installedResources?: InstalledResources;
  showVmStatus?: boolean;
  controlPlaneVms?: MachineRow[];
  workerVms?: MachineRow[];
  adminEmail?: string;
  deploymentDomain?: string;
  smtpHost?: string;
  vmConnectivityError?: string;
  resourcesError?: string;
  availableResources?: NodeResources;
}

function Group(props: { children: ComponentChildren; label?: string }) {
  return (
    <div class="qv-summary__group" role="group" aria-label={props.label}>
      {props.children}
    </div>
  );
}

const allConnected = (rows?: MachineRow[]) => !!rows && rows.length > 0 && rows.every((r) => r.connectionCheck === "succeed");

export function ModulesSummary(props: ModulesSummaryProps) {
  const { t, dir, language } = useTranslation();
  const selected = new Set(props.selectedIds);
  const chosen = props.modules.filter((m) => selected.has(m.id));
  const required = requiredResources(props.modules, props.selectedIds, props.installedIds ?? new Set(), props.installedResources ?? {});
  const cores = (n: number) => t("Common.Cores", { count: displayCores(n) });

  const config = [
    ["ConfigSection.Domain", props.deploymentDomain],
    ["ConfigSection.Admin", props.adminEmail],
    ["ConfigSection.SmtpServer", props.smtpHost],
  ].filter(([, v]) => v && v.trim() !== "") as Array<[string, string]>;

  const cpConnected = props.showVmStatus && allConnected(props.controlPlaneVms);
  const workersConnected = props.showVmStatus && allConnected(props.workerVms);
  const available = props.showVmStatus ? props.availableResources : undefined;

  const line = (label: string, needText: string, need: number, availText?: string, avail?: number) => (
    <div class="qv-summary__row">
      <span class="qv-summary__label">{label}</span>
      <span class="qv-summary__value">
        {available ? (
          <>
            <span class={need > (avail ?? 0) ? "qv-summary__over" : undefined}>{needText}</span> / {availText}
          </>
        ) : (
          needText
        )}
      </span>
    </div>
  );

  return (
    <aside class="qv-summary" aria-labelledby="qv-summary-title" data-testid="modules-summary">
      <Group>
        <h2 class="qv-summary__title" id="qv-summary-title">
          {t("ModulesSummary.Title")}
        </h2>
        <div class="qv-summary__count">{t("ModulesSummary.AppsSelected", { count: chosen.length })}</div>
        {chosen.length > 0 && (
          <ul class="qv-summary__modules">
            {chosen.map((m) => {
              const r = moduleResources(m, selected);
              return (
                <li key={m.id}>
                  <span class="qv-summary__module-name">{m.name}</span>
                  <span class="qv-summary__module-res">
                    {t("ModulesSummary.ModuleResources", {
                      cores: cores(r.cpu),
                      // A figure with its Latin unit, set into a sentence: one left-to-right run.
                      memory: isolated(dir, formatMegabytes(r.memory_mb, language)),
                      storage: isolated(dir, formatMegabytes(r.storage_mb, language)),
                    })}
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </Group>
      {config.length > 0 && (
        <Group>
          {config.map(([key, value]) => (
            <div class="qv-summary__row" key={key}>
              <span class="qv-summary__label">{t(key)}</span>
              <span class="qv-summary__value qv-summary__value--text">{value.trim()}</span>
            </div>
          ))}
        </Group>
      )}
      {(cpConnected || workersConnected) && (
        <Group>
          {cpConnected && (
            <div class="qv-summary__status qv-summary__status--ok">
              <IconCheckCircle size={16} />
              {t("VmNodesSection.ControlPlaneConnected", { count: props.controlPlaneVms!.length })}
            </div>
          )}
          {workersConnected && (
            <div class="qv-summary__status qv-summary__status--ok">
              <IconCheckCircle size={16} />
              {t("VmNodesSection.WorkerConnected", { count: props.workerVms!.length })}
            </div>
          )}
        </Group>
      )}
      <Group>
        <h3 class="qv-summary__subtitle">{t(available ? "ModulesSummary.ResourcesNeededAvailable" : "ModulesSummary.ResourcesNeeded")}</h3>
        {line(t("ModulesSummary.Cpu"), cores(required.all.cpu), required.all.cpu, available && cores(available.cpu), available?.cpu)}
        {line(
          t("ModulesSummary.Ram"),
          formatMegabytes(required.all.memory_mb, language),
          required.all.memory_mb,
          available && formatMegabytes(available.total_memory_mb, language),
          available?.total_memory_mb,
        )}
        {line(
          t("ModulesSummary.Storage"),
          formatMegabytes(required.all.storage_mb, language),
          required.all.storage_mb,
          available && formatMegabytes(available.total_storage_mb, language),
          available?.total_storage_mb,
        )}
        {available &&
          (hasEnoughResources(required, available) ? (
            <div class="qv-summary__status qv-summary__status--ok">
              <IconCheckCircle size={16} />
              {t("ResourceStatusRow.SufficientResources")}
            </div>
          ) : (
            <div class="qv-summary__status qv-summary__status--fail">
              <IconXCircle size={16} />
              {t("ResourceStatusRow.InsufficientResources")}
            </div>
          ))}
      </Group>
      {(props.vmConnectivityError || props.resourcesError) && (
        <Group>
          {[props.vmConnectivityError, props.resourcesError].filter(Boolean).map((text) => (
            <div class="qv-summary__status qv-summary__status--fail" role="alert" key={text}>
              <IconXCircle size={16} />
              {text}
            </div>
          ))}
        </Group>
      )}
    </aside>
  );
}
