import { useEffect, useRef } from "preact/hooks";
import { invoke } from "../../bridge";
import {
  addressErrors,
  CONNECTION_TEXTS,
  duplicateErrors,
  applyResourcesAnswer,
  CONTROL_PLANE_MIN,
  infrastructureErrors,
  keyPathCheckText,
  mergeCheckedRows,
  padRows,
  requestFailureText,
  resourcesRequest,
  sectionErrors,
  sshRequiredErrors,
  WORKER_MIN,
  type ListKey,
} from "../../model/infrastructure";
import { emptyNodeResources } from "../../model/resources";
import { flushPendingText } from "../../kit/pendingText";
import { newMachineRow, type InfrastructureData, type MachineRow, type StepData } from "../../model/stepData";
import { useWizard } from "../../wizard/context";
import { scrollToFirstError } from "../../wizard/scrollToError";

export async function checkKeyPath(path: string): Promise<string | undefined> {
  try {
    await invoke("validate_ssh_private_key_path", { path: path.trim() });
    return undefined;
  } catch (err) {
    return keyPathCheckText(err);
  }
}

async function fetchRows(rows: MachineRow[], d: InfrastructureData): Promise<MachineRow[]> {
  const answer = await invoke("fetch_vm_cluster_resources", resourcesRequest(rows, d));
  return applyResourcesAnswer(rows, d, answer);
}

const MIN: Record<ListKey, number> = { control_plane_nodes: CONTROL_PLANE_MIN, worker_nodes: WORKER_MIN };

export function useInfrastructureStep(data: InfrastructureData, allStepData: StepData, onChange: (key: string, value: unknown) => void) {
  const { setStepErrors, clearStepError, registerBeforeNext, stepErrors } = useWizard();
  const errorsRef = useRef(stepErrors.infrastructure);
  errorsRef.current = stepErrors.infrastructure;
  // The latest data, for checks that run across an await.
  const latest = useRef({ data, allStepData });
  latest.current = { data, allStepData };

  const setList = (key: ListKey, rows: MachineRow[]) => {
    latest.current = { ...latest.current, data: { ...latest.current.data, [key]: rows } };
    onChange(key, rows);
  };

  // Pad both lists to their minimum when the view is made and whenever a length changes.
  useEffect(() => {
    const cp = padRows(data.control_plane_nodes, CONTROL_PLANE_MIN);
    const workers = padRows(data.worker_nodes, WORKER_MIN);
    if (cp.length !== data.control_plane_nodes.length) setList("control_plane_nodes", cp);
    if (workers.length !== data.worker_nodes.length) setList("worker_nodes", workers);
  }, [data.control_plane_nodes.length, data.worker_nodes.length]);

  const setRow = (key: ListKey, index: number, change: Partial<MachineRow>) => {
    const rows = latest.current.data[key].map((row, i) => {
      if (i !== index) return row;
      const next: MachineRow = { ...row, ...change, resources: { ...emptyNodeResources } };
      delete next.connectionCheck;
      return next;
    });
    setList(key, rows);
    if ("hostname" in change) clearStepError(`${key}.${index}`);
  };

  const addWorker = () => setList("worker_nodes", [...latest.current.data.worker_nodes, newMachineRow()]);

  const removeWorker = (index: number) => {
    const before = latest.current.data.worker_nodes;
    const rows = before.filter((_, i) => i !== index);
    setList("worker_nodes", before.length <= WORKER_MIN ? [...rows, newMachineRow()] : rows);
  };

  const changeSsh = (key: keyof InfrastructureData, value: unknown) => {
    onChange(key, value);
    const clear = (rows: MachineRow[]) =>
      rows.map((r) => {
        const next = { ...r, resources: { ...emptyNodeResources } };
        delete next.connectionCheck;
        delete next.failureCause;
        return next;
      });
    const d = latest.current.data;
    latest.current = { ...latest.current, data: { ...d, [key]: value } };
    setList("control_plane_nodes", clear(d.control_plane_nodes));
    setList("worker_nodes", clear(d.worker_nodes));
    // What the machine checks said goes with their marks.
    for (const [path, text] of Object.entries(errorsRef.current ?? {})) {
      const rowText = /^(control_plane_nodes|worker_nodes)\.\d+$/.test(path) && CONNECTION_TEXTS.has(text);
      if (rowText || path.endsWith(".request") || path === "vm_connectivity" || path === "resources") clearStepError(path);
    }
  };

  const sshChecks = async (d: InfrastructureData): Promise<Record<string, string>> => {
    const required = sshRequiredErrors(d);
    if (Object.keys(required).length > 0) return required;
    const text = await checkKeyPath(d.ssh_private_key_path);
    return text ? { "ssh.ssh_private_key_path": text } : {};
  };

  const validateSection = async (key: ListKey) => {
    const d = latest.current.data;
    const ssh = await sshChecks(d);
    if (Object.keys(ssh).length > 0) {
      setStepErrors(ssh);
      // The SSH fields sit above the section: bring their error into view, as Next does.
      requestAnimationFrame(() => scrollToFirstError());
      return;
    }
    const addresses = { ...duplicateErrors(d, key), ...addressErrors(key, d[key]) };
    if (Object.keys(addresses).length > 0) {
      setStepErrors(addresses);
      return;
    }
    let checked: MachineRow[];
    try {
      checked = await fetchRows(d[key], d);
    } catch (err) {
      setStepErrors({ [`${key}.request`]: requestFailureText(err) });
      return;
    }
    // What was typed while the check ran stays, unchecked.
    flushPendingText();
    const rows = mergeCheckedRows(d[key], checked, latest.current.data[key]);
    setStepErrors(sectionErrors(key, rows, MIN[key]));
    setList(key, rows);
  };

  const beforeNext = async (): Promise<boolean> => {
    const d = latest.current.data;
    if (d.devBypassConnectivity === true) {
      setStepErrors({});
      return true;
    }
    const ssh = await sshChecks(d);
    if (Object.keys(ssh).length > 0) {
      setStepErrors(ssh);
      return false;
    }
    const addresses = {
      ...duplicateErrors(d),
      ...addressErrors("control_plane_nodes", d.control_plane_nodes),
      ...addressErrors("worker_nodes", d.worker_nodes),
    };
    if (Object.keys(addresses).length > 0) {
      setStepErrors(addresses);
      return false;
    }
    const [cp, workers] = await Promise.allSettled([fetchRows(d.control_plane_nodes, d), fetchRows(d.worker_nodes, d)]);
    if (cp.status === "rejected" || workers.status === "rejected") {
      const errors: Record<string, string> = { vm_connectivity: "useInfrastructureStep.VmsUnreachable" };
      if (cp.status === "rejected") errors["control_plane_nodes.request"] = requestFailureText(cp.reason);
      if (workers.status === "rejected") errors["worker_nodes.request"] = requestFailureText(workers.reason);
      setStepErrors(errors);
      return false;
    }
    // What was typed while the check ran stays, and is checked before the step is left.
    flushPendingText();
    const now = latest.current.data;
    const cpRows = mergeCheckedRows(d.control_plane_nodes, cp.value, now.control_plane_nodes);
    const workerRows = mergeCheckedRows(d.worker_nodes, workers.value, now.worker_nodes);
    setList("control_plane_nodes", cpRows);
    setList("worker_nodes", workerRows);
    const same = (a: readonly MachineRow[], b: readonly MachineRow[]) => a.length === b.length && a.every((row, i) => row === b[i]);
    const changed =
      !same(cpRows, cp.value) ||
      !same(workerRows, workers.value) ||
      (Object.keys(now) as Array<keyof InfrastructureData>).some((k) => k !== "control_plane_nodes" && k !== "worker_nodes" && now[k] !== d[k]);
    if (changed) return beforeNext();
    const all = latest.current.allStepData;
    const errors = infrastructureErrors({ ...all, infrastructure: { ...d, control_plane_nodes: cpRows, worker_nodes: workerRows } });
    setStepErrors(errors);
    return Object.keys(errors).length === 0;
  };

  useEffect(() => {
    registerBeforeNext(beforeNext);
    return () => registerBeforeNext();
  }, []);

  return { setRow, addWorker, removeWorker, changeSsh, validateSection };
}
