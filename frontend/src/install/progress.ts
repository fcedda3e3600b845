// The install page's run state: what the `install-progress` events told so far, and the
// figures shown from it. Pure functions only; the page clock is passed in.
import type { Module } from "../model/resources";

export type PhaseStatus = "active" | "done" | "error";

export interface Phase {
  id: string;
  name: string;
  /** Expected seconds; 0 when the back end gave none. */
  weight: number;
}

export interface RunError {
  /** The failed phase; null when the run ended without any `failed` event (the command's rejection). */
  id: string | null;
  message: string | null;
  detail: string | null;
}

export interface RunState {
  phases: Phase[];
  statuses: Record<string, PhaseStatus>;
  startedAt: Record<string, number>;
  endedAt: Record<string, number>;
  /** Phases this run reported completed without starting them (done in an earlier run). */
  skipped: Record<string, true>;
  error: RunError | null;
  /** When the run failed: the elapsed time stops there. */
  stoppedAt: number | null;
  /** A retry was sent and no event of the new run has come yet. */
  restarting: boolean;
}

/** The payload of `install-progress` as the back end sends it. */
export interface ProgressEvent {
  id: string;
  name?: string | null;
  status: string;
  weight?: number | null;
  error?: string | null;
  detail?: string | null;
}

export type RunAction =
  | { type: "event"; event: ProgressEvent; at: number }
  | { type: "retry" }
  /** A new run from the start: nothing of an earlier run is kept. */
  | { type: "reset" }
  /** The `install` command rejected; shown only when no `failed` event has set an error. */
  | { type: "rejected"; message: string; at: number };

export const emptyRun = (): RunState => ({
  phases: [],
  statuses: {},
  startedAt: {},
  endedAt: {},
  skipped: {},
  error: null,
  stoppedAt: null,
  restarting: false,
});

const has = (record: object, key: string) => Object.prototype.hasOwnProperty.call(record, key);
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

function withPhase(s: RunState, e: ProgressEvent): RunState {
  if (s.phases.some((p) => p.id === e.id)) return s;
  const weight = typeof e.weight === "number" && Number.isFinite(e.weight) && e.weight > 0 ? e.weight : 0;
  return { ...s, phases: [...s.phases, { id: e.id, name: text(e.name) ?? e.id, weight }] };
}

export function reduceRun(s: RunState, action: RunAction): RunState {
  switch (action.type) {
    case "retry": {
      if (s.error === null) return s;
      // Phases and their statuses stay, so the bar does not jump back; the times are the new
      // run's own, and the page says the run is starting again until its first event.
      return { ...s, startedAt: {}, endedAt: {}, skipped: {}, error: null, stoppedAt: null, restarting: true };
    }
    case "reset":
      return emptyRun();
    case "rejected":
      return s.error !== null
        ? s
        : { ...s, error: { id: null, message: action.message || null, detail: null }, stoppedAt: s.stoppedAt ?? action.at, restarting: false };
    case "event":
      break;
  }
  const { event: e, at } = action;
  if (!e || typeof e.id !== "string") return s;
  if (s.restarting) s = { ...s, restarting: false };
  switch (e.status) {
    case "pending":
      return withPhase(s, e);
    case "started": {
      const t = withPhase(s, e);
      const skipped = { ...t.skipped };
      delete skipped[e.id];
      return {
        ...t,
        statuses: { ...t.statuses, [e.id]: "active" },
        startedAt: has(t.startedAt, e.id) ? t.startedAt : { ...t.startedAt, [e.id]: at },
        skipped,
      };
    }
    case "completed": {
      const t = withPhase(s, e);
      // Completed without a start in this run: the step was done before and is skipped.
      if (!has(t.startedAt, e.id)) return { ...t, statuses: { ...t.statuses, [e.id]: "done" }, skipped: { ...t.skipped, [e.id]: true } };
      return { ...t, statuses: { ...t.statuses, [e.id]: "done" }, endedAt: { ...t.endedAt, [e.id]: at } };
    }
    case "failed": {
      const t = withPhase(s, e);
      return {
        ...t,
        statuses: { ...t.statuses, [e.id]: "error" },
        startedAt: has(t.startedAt, e.id) ? t.startedAt : { ...t.startedAt, [e.id]: at },
        endedAt: { ...t.endedAt, [e.id]: at },
        error: { id: e.id, message: text(e.error), detail: text(e.detail) },
        stoppedAt: at,
      };
    }
    default:
      return s;
  }
}

export type Heading = { kind: "platform" } | { kind: "installing" | "updating"; target: string };

export interface InstallProgress {
  progressPct: number;
  stepPosition: number;
  elapsedSeconds: number;
  remainingSeconds: number | null;
  heading: Heading;
}

/** Depth first through each module's children. */
export function findModule(modules: Module[], id: string): Module | undefined {
  for (const m of modules) {
    if (m.id === id) return m;
    const child = findModule(m.children ?? [], id);
    if (child) return child;
  }
  return undefined;
}

export function computeInstallProgress(run: RunState, now: number, modules: Module[], installedIds: ReadonlySet<string>): InstallProgress {
  const { phases, statuses, startedAt } = run;
  const total = phases.reduce((sum, p) => sum + p.weight, 0);
  const done = phases.filter((p) => statuses[p.id] === "done");
  const fraction = total > 0 ? done.reduce((sum, p) => sum + p.weight, 0) / total : done.length / (phases.length || 1);
  const progressPct = Math.round(fraction * 100);

  const active = phases.findIndex((p) => statuses[p.id] === "active");
  const position = active >= 0 ? active + 1 : done.length + 1;
  const stepPosition = Math.min(position, Math.max(phases.length, 1));

  const starts = Object.values(startedAt);
  const first = starts.length > 0 ? Math.min(...starts) : now;
  // The clock ticks once a second, so an event can be stamped a little after `now`.
  const end = run.stoppedAt ?? now;
  const elapsedSeconds = Math.max(0, Math.trunc((end - first) / 1000));

  let remainingSeconds: number | null = null;
  if (total > 0 && run.error === null) {
    let sum = 0;
    for (const p of phases) {
      const status = statuses[p.id];
      if (status === "done") continue;
      if (status === "active") {
        const since = has(startedAt, p.id) ? Math.max(0, now - startedAt[p.id]!) / 1000 : 0;
        sum += Math.max(0, p.weight - since);
      } else {
        sum += p.weight;
      }
    }
    remainingSeconds = Math.max(0, Math.round(sum));
  }

  let heading: Heading = { kind: "platform" };
  if (active >= 0) {
    const m = findModule(modules, phases[active]!.id);
    if (m) heading = { kind: installedIds.has(m.id) ? "updating" : "installing", target: m.name };
  }
  return { progressPct, stepPosition, elapsedSeconds, remainingSeconds, heading };
}

/** 45s, 2m 5s, 1h, 1h 2m: for the elapsed and remaining times. */
export function formatLongDuration(seconds: number): string {
  const s = Math.max(0, Math.trunc(Number.isFinite(seconds) ? seconds : 0));
  if (s < 60) return `${s}s`;
  const m = Math.trunc(s / 60);
  const r = s % 60;
  if (m < 60) return r === 0 ? `${m}m` : `${m}m ${r}s`;
  const h = Math.trunc(m / 60);
  const q = m % 60;
  return q === 0 ? `${h}h` : `${h}h ${q}m`;
}

/** 1:15, 75:03: for a phase's duration. */
export function formatShortDuration(seconds: number): string {
  const s = Math.max(0, Math.trunc(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.trunc(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** Seconds a phase took, or has taken so far; null when it never started. */
export function phaseSeconds(run: RunState, id: string, now: number): number | null {
  if (!has(run.startedAt, id) || has(run.skipped, id)) return null;
  const end = has(run.endedAt, id) ? run.endedAt[id]! : now;
  return (end - run.startedAt[id]!) / 1000;
}

/**
 * The detail line under a failure: nothing when the detail is empty or only repeats the
 * message; the rest after the message when it starts with it; else the detail trimmed.
 */
export function failureDetail(message: string, detail: string | null | undefined): string | null {
  if (!detail) return null;
  const lead = detail.replace(/^\s+/, "");
  if (lead.startsWith(message)) {
    const rest = lead.slice(message.length).replace(/^[\s\r\n]+/, "");
    return rest === "" ? null : rest;
  }
  const trimmed = detail.trim();
  return trimmed === "" ? null : trimmed;
}

/**
 * The address the success view links to: the deployment domain over HTTPS. Null when the text
 * is no bare host name (it is then shown without a link).
 */
export function platformUrl(domain: string): string | null {
  const host = domain.trim();
  if (!host || /[\s/\\?#@:%]/.test(host)) return null;
  try {
    return new URL(`https://${host}/`).href;
  } catch {
    return null;
  }
}
