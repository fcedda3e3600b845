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

/** A section's check under way. */
interface SectionCheck {
  sent: MachineRow[];
  answer: Promise<MachineRow[] | null>;
}

/** Rows sent in one request, and the same rows with their results. */
interface Answered {
  sent: readonly MachineRow[];
  checked: readonly MachineRow[];
}

const nothing = (): Answered => ({ sent: [], checked: [] });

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

  // The section checks under way, each with the rows it sent and the answer to its request
  // (null when it sent none): Next takes their results instead of asking again.
  const running = useRef(new Map<ListKey, SectionCheck>());

  const validateSection = async (key: ListKey) => {
    const d = latest.current.data;
    let sendRequest!: (answer: Promise<MachineRow[]> | null) => void;
    const check: SectionCheck = { sent: d[key], answer: new Promise((resolve) => (sendRequest = resolve)) };
    // Nobody may wait for it: a failed request is told by this check itself.
    check.answer.catch(() => {});
    running.current.set(key, check);
    try {
      const ssh = await sshChecks(d);
      if (Object.keys(ssh).length > 0) {
        sendRequest(null);
        setStepErrors(ssh);
        // The SSH fields sit above the section: bring their error into view, as Next does.
        requestAnimationFrame(() => scrollToFirstError());
        return;
      }
      const addresses = { ...duplicateErrors(d, key), ...addressErrors(key, d[key]) };
      if (Object.keys(addresses).length > 0) {
        sendRequest(null);
        setStepErrors(addresses);
        return;
      }
      const request = fetchRows(d[key], d);
      sendRequest(request);
      let checked: MachineRow[];
      try {
        checked = await request;
      } catch (err) {
        setStepErrors({ [`${key}.request`]: requestFailureText(err) });
        return;
      }
      // What was typed while the check ran stays, unchecked.
      flushPendingText();
      const rows = mergeCheckedRows(d[key], checked, latest.current.data[key]);
      setStepErrors(sectionErrors(key, rows, MIN[key]));
      setList(key, rows);
    } finally {
      sendRequest(null);
      if (running.current.get(key) === check) running.current.delete(key);
    }
  };

  /**
   * The answers for one list: a section check under way answers for the rows it sent that are
   * still listed, and only the others are sent. `fresh` holds the rows this Next has results
   * for already; with it, only the filled rows it lacks are sent.
   */
  const listAnswers = (key: ListKey, d: InfrastructureData, fresh: Set<MachineRow> | null): Promise<Answered[]> => {
    const rows = fresh ? d[key].filter((r) => r.hostname.trim() !== "" && !fresh.has(r)) : d[key];
    const check = running.current.get(key);
    const covered = check ? rows.filter((r) => check.sent.includes(r)) : [];
    const rest = rows.filter((r) => !covered.includes(r));
    const own = async (sent: MachineRow[]): Promise<Answered> => ({ sent, checked: await fetchRows(sent, d) });
    const parts: Array<Promise<Answered>> = [];
    // A list nobody checks yet is asked for as a whole, empty rows included.
    if (!check && !fresh) parts.push(own(rows));
    else if (rest.some((r) => r.hostname.trim() !== "")) parts.push(own(rest));
    if (check && covered.length > 0) parts.push(check.answer.then((checked) => (checked ? { sent: check.sent, checked } : own(covered))));
    // A check none of whose rows are listed any more still ends before the step is left: what
    // it lands belongs to this step.
    else if (check) parts.push(check.answer.then(nothing, nothing));
    return Promise.all(parts);
  };

  const beforeNext = async (fresh: Set<MachineRow> | null = null): Promise<boolean> => {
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
    const [cp, workers] = await Promise.allSettled([listAnswers("control_plane_nodes", d, fresh), listAnswers("worker_nodes", d, fresh)]);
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
    const known = new Set(fresh);
    const merge = (rows: MachineRow[], answers: Answered[]) =>
      answers.reduce<MachineRow[]>((out, a) => {
        a.checked.forEach((row) => known.add(row));
        return mergeCheckedRows(a.sent, a.checked, out);
      }, rows);
    const cpRows = merge(now.control_plane_nodes, cp.value);
    const workerRows = merge(now.worker_nodes, workers.value);
    setList("control_plane_nodes", cpRows);
    setList("worker_nodes", workerRows);
    const all = latest.current.allStepData;
    const errors = infrastructureErrors({ ...all, infrastructure: { ...now, control_plane_nodes: cpRows, worker_nodes: workerRows } });
    // A machine refused is shown as refused: nothing more is asked for this Next.
    const refused = [...cpRows, ...workerRows].some((r) => r.connectionCheck === "failed");
    const unchecked = [...cpRows, ...workerRows].some((r) => r.hostname.trim() !== "" && !known.has(r));
    const settingsChanged = (Object.keys(now) as Array<keyof InfrastructureData>).some(
      (k) => k !== "control_plane_nodes" && k !== "worker_nodes" && now[k] !== d[k],
    );
    if (!refused && (unchecked || settingsChanged)) return beforeNext(known);
    setStepErrors(errors);
    return Object.keys(errors).length === 0;
  };

  useEffect(() => {
    registerBeforeNext(() => beforeNext());
    return () => registerBeforeNext();
  }, []);

  return { setRow, addWorker, removeWorker, changeSsh, validateSection };
}
