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

// The row text for each cause a failed machine check can carry; any other cause reads
// "Can't connect to VM".
const CAUSE_TEXTS: Record<string, string> = {
  connection_refused: "VmRow.CauseConnectionRefused",
  unreachable: "VmRow.CauseUnreachable",
  timeout: "VmRow.CauseTimeout",
  host_key_rejected: "VmRow.CauseHostKeyRejected",
  auth_failed: "VmRow.CauseAuthFailed",
  key_passphrase: "VmRow.CauseKeyPassphrase",
  key_format: "VmRow.CauseKeyFormat",
  command_failed: "VmRow.CauseCommandFailed",
};

/** The texts a machine check leaves under a row. */
export const CONNECTION_TEXTS: ReadonlySet<string> = new Set([...Object.values(CAUSE_TEXTS), "VmRow.CantConnect"]);

/** The text key of a failed row: its cause's own text, else "Can't connect to VM". */
export function failedRowText(row: MachineRow): string {
  return (row.failureCause && CAUSE_TEXTS[row.failureCause]) || "VmRow.CantConnect";
}

export function sectionErrors(key: ListKey, rows: readonly MachineRow[], min: number): Record<string, string> {
  const short = rows.filter(filled).length < min;
  const errors: Record<string, string> = {};
  rows.forEach((row, i) => {
    if (!filled(row) && (short || row.connectionCheck === "failed")) errors[`${key}.${i}`] = "Validation.FieldRequired";
    else if (filled(row) && row.connectionCheck === "failed") errors[`${key}.${i}`] = failedRowText(row);
  });
  return errors;
}

/**
 * Whether the back end can use an address as typed: an IPv4 address in dotted form, or an IPv6
 * address in square brackets (a numeric zone after "%" allowed). Names are not looked up.
 */
export function isMachineAddress(text: string): boolean {
  const v4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  if (v4.test(text)) return true;
  const m = /^\[([0-9A-Fa-f:.]+)(%\d+)?\]$/.exec(text);
  if (!m || !m[1]!.includes(":")) return false;
  try {
    new URL(`http://[${m[1]}]/`);
    return true;
  } catch {
    return false;
  }
}

/**
 * A machine address of a stored configuration as this step takes it: configurations written
 * earlier may hold an IPv6 address without brackets, which the back end still accepts; the
 * step shows it in brackets. Every other text is kept as it is.
 */
export function stepAddress(text: string): string {
  const bracketed = `[${text}]`;
  return !text.startsWith("[") && isMachineAddress(bracketed) ? bracketed : text;
}

/**
 * The form in which two addresses are compared: trimmed, in lower case, an IPv6 address in
 * its compressed form ([FD00:0:0::1] and [fd00::1] are one machine).
 */
export function addressKey(text: string): string {
  const v = text.trim().toLowerCase();
  const m = /^\[([0-9a-f:.]+)(%\d+)?\]$/.exec(v);
  if (!m) return v;
  try {
    return `${new URL(`http://[${m[1]}]/`).hostname}${m[2] ?? ""}`;
  } catch {
    return v;
  }
}

const ROW_TITLES: Record<ListKey, string> = {
  control_plane_nodes: "VmRow.DuplicateOfControlPlane",
  worker_nodes: "VmRow.DuplicateOfWorker",
};

/**
 * Every filled row whose address an earlier row already lists (control-plane rows first, then
 * workers) gets an error naming that row, e.g. "VmRow.DuplicateOfControlPlane#1" (see
 * `useErrorText`). With `only`, only the rows of that list are marked.
 */
export function duplicateErrors(d: Pick<InfrastructureData, ListKey>, only?: ListKey): Record<string, string> {
  const seen = new Map<string, string>();
  const errors: Record<string, string> = {};
  for (const key of ["control_plane_nodes", "worker_nodes"] as const) {
    d[key].forEach((row, i) => {
      if (!filled(row)) return;
      const k = addressKey(row.hostname);
      const first = seen.get(k);
      if (first === undefined) seen.set(k, `${ROW_TITLES[key]}#${i + 1}`);
      else if (!only || only === key) errors[`${key}.${i}`] = first;
    });
  }
  return errors;
}

/** "VmRow.AddressNotIp" under every filled row whose address the back end cannot use. */
export function addressErrors(key: ListKey, rows: readonly MachineRow[]): Record<string, string> {
  const errors: Record<string, string> = {};
  rows.forEach((row, i) => {
    if (filled(row) && !isMachineAddress(row.hostname)) errors[`${key}.${i}`] = "VmRow.AddressNotIp";
  });
  return errors;
}

/** The SSH port as typed: empty (22), or a whole number from 1 to 65535 in digits only. */
export function isSshPortText(text: string | undefined): boolean {
  if (text === undefined || text === "") return true;
  if (!/^\d{1,5}$/.test(text)) return false;
  const n = Number(text);
  return n >= 1 && n <= 65535;
}

export function sshRequiredErrors(d: InfrastructureData): Record<string, string> {
  const errors: Record<string, string> = {};
  if (!d.ssh_user.trim()) errors["ssh.ssh_user"] = "Validation.Required";
  if (!d.ssh_private_key_path.trim()) errors["ssh.ssh_private_key_path"] = "Validation.Required";
  if (!isSshPortText(d.ssh_port)) errors["ssh.ssh_port"] = "SshCredentials.PortInvalid";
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

export type ResourcesAnswer = Record<string, { status: string; resources?: NodeResources; message?: string; cause?: string }>;

export function applyResourcesAnswer(rows: readonly MachineRow[], d: InfrastructureData, answer: ResourcesAnswer): MachineRow[] {
  const port = portText(d);
  return rows.map((row) => {
    if (!filled(row)) return row;
    const result = answer?.[`${row.hostname}:${port}`];
    if (!result) return row;
    const rest = { ...row };
    delete rest.failureCause;
    if (result.status === "success") return { ...rest, connectionCheck: "succeed", resources: { ...emptyNodeResources, ...result.resources } };
    return { ...rest, connectionCheck: "failed", resources: { ...emptyNodeResources }, ...(result.cause ? { failureCause: result.cause } : {}) };
  });
}

/**
 * The rows of a list after a check of `sent` answered with `checked` (the same rows with their
 * results), where `now` is the list as it stands at the answer: a row still the one that was
 * sent takes its result, wherever it stands now; a row changed or added meanwhile stays as it
 * is, unchecked.
 */
export function mergeCheckedRows(sent: readonly MachineRow[], checked: readonly MachineRow[], now: readonly MachineRow[]): MachineRow[] {
  const results = new Map(sent.map((row, i) => [row, checked[i] ?? row] as const));
  return now.map((row) => results.get(row) ?? row);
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
    ...duplicateErrors(d),
  };
  const rows = [...d.control_plane_nodes, ...d.worker_nodes];
  const filledRows = rows.filter(filled);
  if (Object.keys(duplicateErrors(d)).length > 0) {
    // A machine listed twice is refused at its row; its figures would count twice.
  } else if (filledRows.some((r) => r.connectionCheck !== "succeed")) {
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
