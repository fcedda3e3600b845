// Development fill: a complete sample of answers so that a development build can walk the
// wizard and run a simulated install. No control of the page calls it.
import { requiredResources, type Module, type NodeResources } from "../model/resources";
import { initialCertificate, type MachineRow, type StepData } from "../model/stepData";

export type DevFillMode = "fresh" | "rerun";

function allIds(modules: readonly Module[]): string[] {
  return modules.flatMap((m) => [m.id, ...allIds(m.children ?? [])]);
}

export function devFillData(old: StepData, mode: DevFillMode): StepData {
  const modules = old.modules.modules;
  const ids = allIds(modules);
  let resources: NodeResources;
  if (mode === "rerun") {
    const all = requiredResources(modules, ids, []).all;
    const share = (v: number) => Math.ceil((v * 1.25) / 5);
    const totalMemory = share(all.memory_mb);
    const totalStorage = share(all.storage_mb);
    resources = {
      cpu: share(all.cpu),
      total_memory_mb: totalMemory,
      total_storage_mb: totalStorage,
      memory_mb: Math.floor(totalMemory * 0.1),
      storage_mb: Math.floor(totalStorage * 0.1),
    };
  } else {
    resources = { cpu: 999, memory_mb: 9999999, storage_mb: 9999999, total_memory_mb: 9999999, total_storage_mb: 9999999 };
  }
  const row = (name: string): MachineRow => ({ hostname: `${name}.qv.localdev`, connectionCheck: "succeed", resources: { ...resources } });
  return {
    ...old,
    welcome: { termsAccepted: true, telemetryEnabled: false },
    modules: {
      ...old.modules,
      bundles_to_install: ids,
      installed_modules: mode === "rerun" ? new Set(ids) : old.modules.installed_modules,
    },
    infrastructure: {
      control_plane_nodes: [row("cp-1"), row("cp-2"), row("cp-3")],
      worker_nodes: [row("worker-1"), row("worker-2")],
      ssh_user: "ubuntu",
      ssh_private_key_path: "~/.ssh/id_ed25519",
      ssh_port: "22",
      vmsValidated: true,
      devBypassConnectivity: true,
    },
    configuration: {
      domain: { domain: "platform.qv.localdev", noticeEmail: "certs@qv.localdev" },
      certificate: { ...initialCertificate(), method: "automatic-http", validated: true },
      smtp: {
        host: "smtp.qv.localdev",
        port: 587,
        username: "mailer",
        password: "dev-only-sample",
        from: "no-reply@qv.localdev",
        fromName: "Quorvane",
        useSsl: false,
        validated: true,
      },
      admin: { firstName: "Dev", lastName: "Admin", email: "admin@qv.localdev", username: "admin" },
    },
  };
}
