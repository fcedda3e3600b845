// Rules of the Infrastructure step that need no view: the section errors, the request for a
// list of machine rows and how its answer lands on the rows, and the step's error collector.
import { defaultSystemModuleIds, emptyNodeResources, hasEnoughResources, requiredResources, sumNodeResources, type NodeResources } from "./resources";
import { newMachineRow, type InfrastructureData, type MachineRow, type StepData } from "./stepData";

export const CONTROL_PLANE_MIN = 3;
export const WORKER_MIN = 2;

export type ListKey = "control_plane_nodes" | "worker_nodes";

const filled = (r: MachineRow) => r.hostname.trim() !== "";

/** Rows padded with new ones up to the minimum; a longer list stays whole. */
export function padRows(rows: readonly MachineRow[], min: number): MachineRow[] {
  const out = [...rows];
  while (out.length < min) out.push(newMachineRow());
  return out;
}

export function sectionErrors(key: ListKey, rows: readonly MachineRow[], min: number): Record<string, string> {
  const short = rows.filter(filled).length < min;
  const errors: Record<string, string> = {};
  rows.forEach((row, i) => {
    if (!filled(row) && (short || row.connectionCheck === "failed")) errors[`${key}.${i}`] = "Validation.FieldRequired";
    else if (filled(row) && row.connectionCheck === "failed") errors[`${key}.${i}`] = "VmRow.CantConnect";
  });
  return errors;
}

export function sshRequiredErrors(d: InfrastructureData): Record<string, string> {
  const errors: Record<string, string> = {};
  if (!d.ssh_user.trim()) errors["ssh.ssh_user"] = "Validation.Required";
  if (!d.ssh_private_key_path.trim()) errors["ssh.ssh_private_key_path"] = "Validation.Required";
  return errors;
}

export function portText(d: InfrastructureData): string {
  return d.ssh_port && d.ssh_port !== "" ? d.ssh_port : "22";
}

/** The `params` argument of `fetch_vm_cluster_resources`. */
export interface ResourcesParams {
  vm_nodes: Array<{ hostname: string }>;
  ssh_user: string;
  ssh_private_key_path: string;
  ssh_private_key_password: string | null;
  ssh_port: string | null;
}

export function resourcesRequest(rows: readonly MachineRow[], d: InfrastructureData): { params: ResourcesParams } {
  return {
    params: {
      vm_nodes: rows.filter(filled).map((r) => ({ hostname: r.hostname })),
      ssh_user: d.ssh_user,
      ssh_private_key_path: d.ssh_private_key_path.trim(),
      ssh_private_key_password: d.sshPrivateKeyPassword ?? null,
      ssh_port: d.ssh_port ?? null,
    },
  };
}

export type ResourcesAnswer = Record<string, { status: string; resources?: NodeResources; message?: string }>;

export function applyResourcesAnswer(rows: readonly MachineRow[], d: InfrastructureData, answer: ResourcesAnswer): MachineRow[] {
  const port = portText(d);
  return rows.map((row) => {
    if (!filled(row)) return row;
    const result = answer?.[`${row.hostname}:${port}`];
    if (!result) return row;
    if (result.status === "success") return { ...row, connectionCheck: "succeed", resources: { ...emptyNodeResources, ...result.resources } };
    return { ...row, connectionCheck: "failed", resources: { ...emptyNodeResources } };
  });
}

/** The text of a failed request: the text itself, an error's message, else a fixed key. */
export function requestFailureText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") return (err as { message: string }).message;
  return "useInfrastructureStep.FetchResourcesFailed";
}

export function infrastructureErrors(data: StepData): Record<string, string> {
  const d = data.infrastructure;
  const errors: Record<string, string> = {
    ...sshRequiredErrors(d),
    ...sectionErrors("control_plane_nodes", d.control_plane_nodes, CONTROL_PLANE_MIN),
    ...sectionErrors("worker_nodes", d.worker_nodes, WORKER_MIN),
  };
  const rows = [...d.control_plane_nodes, ...d.worker_nodes];
  const filledRows = rows.filter(filled);
  if (filledRows.some((r) => r.connectionCheck !== "succeed")) {
    errors.vm_connectivity = "Validation.VmsNotConnected";
  } else if (filledRows.length > 0) {
    const m = data.modules;
    const selection = m.bundles_to_install.length > 0 ? m.bundles_to_install : defaultSystemModuleIds;
    const need = requiredResources(m.modules, selection, m.installed_modules, m.installed_resources);
    if (!hasEnoughResources(need, sumNodeResources(rows))) errors.resources = "Validation.InsufficientResources";
  }
  return errors;
}

/** The first error text of a key-path check's rejection; a rejection that is no map is shown as it is. */
export function keyPathCheckText(err: unknown): string | undefined {
  if (typeof err === "string") return err || undefined;
  if (!err || typeof err !== "object") return String(err);
  const map = err as Record<string, Array<{ code?: string; message?: string | null }>>;
  const list = Array.isArray(map.path) ? map.path : undefined;
  if (!list) {
    const first = Object.values(map).find((v) => Array.isArray(v) && v.length > 0)?.[0];
    if (first) return first.message || first.code;
    if (typeof (err as { message?: unknown }).message === "string") return (err as { message: string }).message;
    return undefined;
  }
  const first = list[0];
  return first ? first.message || first.code : undefined;
}
