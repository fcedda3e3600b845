import { describe, expect, it } from "vitest";
import {
  computeInstallProgress,
  emptyRun,
  failureDetail,
  formatLongDuration,
  formatShortDuration,
  phaseSeconds,
  platformUrl,
  reduceRun,
  type ProgressEvent,
  type RunAction,
  type RunState,
} from "../../src/install/progress";
import { attachTelemetryLifecycle, InstallTelemetry, type TelemetryEventKind, type TelemetryInputs } from "../../src/install/telemetry";
import { InstallRunner, type RunnerDeps } from "../../src/install/useInstallRun";
import type { Module } from "../../src/model/resources";

const ev = (id: string, status: string, extra: Partial<ProgressEvent> = {}): ProgressEvent => ({ id, name: `Phase ${id}`, status, ...extra });
const at = (event: ProgressEvent, time: number): RunAction => ({ type: "event", event, at: time });
const play = (actions: RunAction[], from: RunState = emptyRun()) => actions.reduce(reduceRun, from);

describe("event reduction", () => {
  it("keeps phases in first-arrival order; a second pending changes neither name nor weight", () => {
    const s = play([
      at(ev("vm", "pending", { weight: 10 }), 0),
      at(ev("k8s", "pending", { weight: 20 }), 0),
      at(ev("vm", "pending", { name: "Other", weight: 99 }), 1),
      at(ev("bundle", "started", { weight: 30 }), 2),
    ]);
    expect(s.phases).toEqual([
      { id: "vm", name: "Phase vm", weight: 10 },
      { id: "k8s", name: "Phase k8s", weight: 20 },
      { id: "bundle", name: "Phase bundle", weight: 30 },
    ]);
    expect(s.statuses).toEqual({ bundle: "active" });
  });

  it.each([
    ["absent", undefined],
    ["null", null],
    ["negative", -5],
    ["not a number", Number.NaN],
  ])("a weight that is %s counts 0", (_, weight) => {
    expect(play([at(ev("a", "pending", { weight: weight as number }), 0)]).phases[0]!.weight).toBe(0);
  });

  it("records the start, the end and the failure; a retried run has times of its own", () => {
    const failed = play([
      at(ev("a", "pending", { weight: 5 }), 0),
      at(ev("b", "pending", { weight: 5 }), 0),
      at(ev("b", "started"), 500),
      at(ev("b", "completed"), 800),
      at(ev("a", "started"), 1000),
      at(ev("a", "failed", { error: "boom", detail: "boom: cause" }), 4000),
    ]);
    expect(failed.startedAt).toEqual({ b: 500, a: 1000 });
    expect(failed.endedAt).toEqual({ b: 800, a: 4000 });
    expect(phaseSeconds(failed, "a", 20000)).toBe(3);
    const s = play([{ type: "retry" }, at(ev("b", "completed"), 8000), at(ev("a", "started"), 9000)], failed);
    expect(s.startedAt).toEqual({ a: 9000 });
    expect(s.endedAt).toEqual({});
    expect(s.statuses).toEqual({ a: "active", b: "done" });
    expect(s.error).toBeNull();
    // The running phase counts from its new start; the skipped one shows no duration.
    expect(phaseSeconds(s, "a", 20000)).toBe(11);
    expect(s.skipped).toEqual({ b: true });
    expect(phaseSeconds(s, "b", 20000)).toBeNull();
    expect(computeInstallProgress(s, 20000, [], new Set()).elapsedSeconds).toBe(11);
    expect(play([at(ev("a", "completed"), 12000)], s).endedAt).toEqual({ a: 12000 });
    // A fresh run keeps nothing.
    expect(play([{ type: "reset" }], s)).toEqual(play([]));
  });

  it("the elapsed time stops when the run fails and counts again after a retry's first event", () => {
    const failed = play([at(ev("a", "pending", { weight: 5 }), 0), at(ev("a", "started"), 1000), at(ev("a", "failed", { error: "boom" }), 4000)]);
    expect(computeInstallProgress(failed, 60_000, [], new Set()).elapsedSeconds).toBe(3);
    const rejected = play([at(ev("a", "started"), 1000), { type: "rejected", message: "lost", at: 6000 }]);
    expect(computeInstallProgress(rejected, 60_000, [], new Set()).elapsedSeconds).toBe(5);
    // Retry: the run is marked as starting until an event of the new run comes.
    const retried = play([{ type: "retry" }], failed);
    expect(retried).toMatchObject({ error: null, stoppedAt: null, restarting: true, statuses: { a: "error" }, startedAt: {} });
    expect(computeInstallProgress(retried, 60_000, [], new Set()).elapsedSeconds).toBe(0);
    expect(play([at(ev("a", "started"), 61_000)], retried)).toMatchObject({ restarting: false, statuses: { a: "active" } });
    // A retry with nothing failed changes nothing.
    const running = play([at(ev("a", "started"), 1000)]);
    expect(play([{ type: "retry" }], running)).toBe(running);
  });

  it("a failed event for an unknown id appends it with weight 0, started and ended at reception", () => {
    const s = play([at(ev("vm", "pending", { weight: 10 }), 0), at(ev("bundle", "failed", { error: "changed", weight: undefined }), 500)]);
    expect(s.phases.at(-1)).toEqual({ id: "bundle", name: "Phase bundle", weight: 0 });
    expect(s).toMatchObject({ startedAt: { bundle: 500 }, endedAt: { bundle: 500 }, error: { id: "bundle", message: "changed", detail: null } });
  });

  it("a completed event for an unknown id appends it as done; skipped and junk change nothing", () => {
    const s = play([at(ev("x", "completed"), 7)]);
    expect(s).toMatchObject({ phases: [{ id: "x" }], statuses: { x: "done" }, skipped: { x: true }, startedAt: {} });
    expect(play([at(ev("y", "skipped"), 1)], s)).toBe(s);
    expect(play([{ type: "event", event: { status: "pending" } as unknown as ProgressEvent, at: 1 }], s)).toBe(s);
  });

  it("a rejection sets an error without a phase only when no failed event has set one", () => {
    const rejected = play([{ type: "rejected", message: "configuration: missing field `settings`", at: 0 }]);
    expect(rejected.error).toEqual({ id: null, message: "configuration: missing field `settings`", detail: null });
    const failed = play([at(ev("k8s", "failed", { error: "ansible" }), 0), { type: "rejected", message: "other", at: 0 }]);
    expect(failed.error).toEqual({ id: "k8s", message: "ansible", detail: null });
    // A later failed event replaces the rejection.
    expect(play([at(ev("k8s", "failed", { error: "late" }), 1)], rejected).error!.id).toBe("k8s");
  });
});

const mod = (id: string, name: string, children: Module[] = []): Module => ({
  id,
  namespace: id,
  name,
  description: "",
  version: "1",
  system: false,
  children,
  resources: { cpu: 0, memory_mb: 0, storage_mb: 0 },
});
const MODULES = [mod("m1", "Core"), mod("m2", "Data", [mod("m3", "Catalog")])];

describe("computeInstallProgress", () => {
  const three = play([
    at(ev("a", "pending", { weight: 10 }), 0),
    at(ev("b", "pending", { weight: 20 }), 0),
    at(ev("c", "pending", { weight: 30 }), 0),
    at(ev("a", "started"), 0),
    at(ev("a", "completed"), 10_000),
    at(ev("b", "started"), 10_000),
  ]);

  it("weights 10/20/30, first done, second active for 5 s: 17 %, step 2, 45 s remaining", () => {
    expect(computeInstallProgress(three, 15_000, [], new Set())).toEqual({
      progressPct: 17,
      stepPosition: 2,
      elapsedSeconds: 15,
      remainingSeconds: 45,
      heading: { kind: "platform" },
    });
  });

  it.each([
    ["no phases", [], 0, { progressPct: 0, stepPosition: 1, elapsedSeconds: 0, remainingSeconds: null }],
    [
      "all weights 0: counts done phases, never a remaining time",
      [at(ev("a", "pending"), 0), at(ev("b", "pending"), 0), at(ev("c", "pending"), 0), at(ev("a", "completed"), 0)],
      0,
      { progressPct: 33, stepPosition: 2, elapsedSeconds: 0, remainingSeconds: null },
    ],
    [
      "an active phase over its weight counts 0 remaining",
      [at(ev("a", "pending", { weight: 10 }), 0), at(ev("b", "pending", { weight: 4 }), 0), at(ev("a", "started"), 0)],
      60_500,
      { progressPct: 0, stepPosition: 1, elapsedSeconds: 60, remainingSeconds: 4 },
    ],
    [
      "a start stamped after the last clock tick counts from now",
      [at(ev("a", "started", { weight: 10 }), 2_500)],
      2_000,
      { progressPct: 0, stepPosition: 1, elapsedSeconds: 0, remainingSeconds: 10 },
    ],
    [
      "all done: position capped at the number of phases",
      [at(ev("a", "completed", { weight: 1 }), 0), at(ev("b", "completed", { weight: 3 }), 0)],
      0,
      { progressPct: 100, stepPosition: 2, elapsedSeconds: 0, remainingSeconds: 0 },
    ],
    [
      "an error hides the remaining time; elapsed stops at the failure",
      [at(ev("a", "started", { weight: 10 }), 2_000), at(ev("a", "failed", { error: "x" }), 5_000)],
      9_999,
      { progressPct: 0, stepPosition: 1, elapsedSeconds: 3, remainingSeconds: null },
    ],
  ])("%s", (_, actions, now, expected) => {
    expect(computeInstallProgress(play(actions as RunAction[]), now as number, [], new Set())).toMatchObject(expected as object);
  });

  it.each([
    ["a module found depth first, not installed", "m3", [], { kind: "installing", target: "Catalog" }],
    ["a module already installed", "m1", ["m1"], { kind: "updating", target: "Core" }],
    ["an id that is no module", "k8s", [], { kind: "platform" }],
  ])("heading: %s", (_, id, installed, heading) => {
    const run = play([at(ev("vm", "completed"), 0), at(ev(id as string, "started"), 0)]);
    expect(computeInstallProgress(run, 0, MODULES, new Set(installed as string[])).heading).toEqual(heading);
  });
});

describe("time forms", () => {
  it.each([
    [0, "0s"],
    [45, "45s"],
    [59.9, "59s"],
    [60, "1m"],
    [125, "2m 5s"],
    [3599, "59m 59s"],
    [3600, "1h"],
    [3720, "1h 2m"],
    [3725, "1h 2m"],
    [90000, "25h"],
    [-3, "0s"],
  ])("long form of %s s is %s", (s, text) => expect(formatLongDuration(s)).toBe(text));

  it.each([
    [0, "0:00"],
    [5.8, "0:05"],
    [75, "1:15"],
    [4503, "75:03"],
    [-1, "0:00"],
  ])("short form of %s s is %s", (s, text) => expect(formatShortDuration(s)).toBe(text));
});

describe("failure detail", () => {
  it.each([
    ["Kubernetes provisioning: exit 2", null, null],
    ["Kubernetes provisioning: exit 2", "", null],
    ["Kubernetes provisioning: exit 2", "Kubernetes provisioning: exit 2", null],
    ["Kubernetes provisioning: exit 2", "  Kubernetes provisioning: exit 2\n\n  Caused by: ssh", "Caused by: ssh"],
    ["boom", "  other text \n", "other text"],
    ["boom", " \n ", null],
  ])("message %j, detail %j gives %j", (message, detail, expected) => {
    expect(failureDetail(message, detail)).toBe(expected);
  });
});

describe("platform link", () => {
  it.each([
    ["platform.example.com", "https://platform.example.com/"],
    ["  Example.COM ", "https://example.com/"],
    ["evil.com/path", null],
    ["javascript:alert(1)", null],
    ["user@host", null],
    ["host:8443", null],
    ["two words", null],
    ["", null],
  ])("%j links %j", (domain, url) => expect(platformUrl(domain)).toBe(url));
});

type Script = Array<Partial<TelemetryInputs> | "leave">;

function telemetryRun(initial: Partial<TelemetryInputs>, steps: Script): string[] {
  const sent: string[] = [];
  const base: TelemetryInputs = { installConfig: { settings: null }, telemetryEnabled: true, isComplete: false, errored: false, ...initial };
  const marks = new InstallTelemetry((event: TelemetryEventKind, _config, enabled) => {
    if (enabled) sent.push(event);
  }, base);
  let cur = base;
  marks.update(cur);
  for (const step of steps) {
    if (step === "leave") marks.leave();
    else marks.update((cur = { ...cur, ...step }));
  }
  return sent;
}

describe("install telemetry", () => {
  it.each<[string, Partial<TelemetryInputs>, Script, string[]]>([
    ["opted out: nothing, whatever happens", { telemetryEnabled: false }, [{ errored: true }, { errored: false }, { isComplete: true }, "leave"], []],
    ["fail, retry, fail: two failed", {}, [{ errored: true }, { errored: true }, { errored: false }, { errored: true }], ["failed", "failed"]],
    ["fail, retry, success: failed then complete", {}, [{ errored: true }, { errored: false }, { isComplete: true }], ["failed", "complete"]],
    ["leave during the run: canceled once", {}, ["leave", "leave"], ["canceled"]],
    ["leave after success: nothing more", {}, [{ isComplete: true }, "leave"], ["complete"]],
    ["leave after a failure: failed then canceled", {}, [{ errored: true }, "leave"], ["failed", "canceled"]],
    ["hidden during the run, then completes", {}, ["leave", { isComplete: true }, "leave"], ["canceled", "complete"]],
    ["no configuration: nothing", { installConfig: undefined }, [{ errored: true }, { isComplete: true }, "leave"], []],
    ["mounted after the run completed: nothing", { isComplete: true }, [{}, "leave"], []],
  ])("%s", (_, initial, steps, expected) => {
    expect(telemetryRun(initial, steps)).toEqual(expected);
  });

  it("an unmount before the zero-delay timer (a mount at once set up again) sends nothing; a later one cancels", async () => {
    const sent: string[] = [];
    const marks = new InstallTelemetry((e) => sent.push(e), { installConfig: {}, telemetryEnabled: true, isComplete: false, errored: false });
    const target = new EventTarget() as unknown as Window;
    attachTelemetryLifecycle(marks, target)();
    expect(sent).toEqual([]);
    const detach = attachTelemetryLifecycle(marks, target);
    await new Promise((r) => setTimeout(r, 5));
    target.dispatchEvent(new Event("pagehide"));
    detach();
    target.dispatchEvent(new Event("pagehide"));
    expect(sent).toEqual(["canceled"]);
  });
});

describe("install runner: subscribe first, then one install", () => {
  function runner(calls: string[], overrides: Partial<RunnerDeps> = {}) {
    let n = 0;
    const held: Array<{ resolve: () => void; reject: (e: unknown) => void }> = [];
    const r = new InstallRunner({
      listen: async () => {
        const id = ++n;
        calls.push(`listen ${id}`);
        return async () => void calls.push(`unlisten ${id}`);
      },
      install: () => {
        calls.push("install");
        return new Promise<void>((resolve, reject) => held.push({ resolve, reject }));
      },
      dispatch: () => {},
      clock: () => 0,
      completed: () => calls.push("completed"),
      inFlightChanged: () => {},
      ...overrides,
    });
    return { r, held };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("a mount effect run twice on one mount (mount, clean-up, mount) sends once on one subscription", async () => {
    const calls: string[] = [];
    const { r } = runner(calls);
    r.requestStart();
    r.attachPage(() => ({}))();
    const cleanup = r.attachPage(() => ({}));
    await settle();
    expect(calls).toEqual(["listen 1", "install"]);
    // A third run of the effect does not send again.
    cleanup();
    r.attachPage(() => ({}));
    await settle();
    expect(calls.filter((c) => c === "install")).toHaveLength(1);
  });

  it.each([
    ["without a configuration", () => undefined, true],
    ["without a requested start (the finished step opened again)", () => ({}), false],
  ])("sends nothing %s", async (_, config, request) => {
    const calls: string[] = [];
    const { r } = runner(calls);
    if (request) r.requestStart();
    r.attachPage(config);
    await settle();
    expect(calls).toEqual(["listen 1"]);
  });

  it("a failed subscription still sends the command", async () => {
    const calls: string[] = [];
    const original = console.error;
    console.error = () => {};
    try {
      const { r } = runner(calls, { listen: () => Promise.reject("no bridge") });
      r.requestStart();
      r.attachPage(() => ({}));
      await settle();
    } finally {
      console.error = original;
    }
    expect(calls).toEqual(["install"]);
  });

  it("the subscription outlives the page while the run goes on, and ends with the run", async () => {
    const calls: string[] = [];
    const { r, held } = runner(calls);
    r.requestStart();
    const leave = r.attachPage(() => ({}));
    await settle();
    leave();
    expect(r.running).toBe(true);
    expect(calls).toEqual(["listen 1", "install"]);
    // Back on the page: the same subscription, no second install.
    r.attachPage(() => ({}))();
    await settle();
    expect(calls).toEqual(["listen 1", "install"]);
    held[0]!.resolve();
    await settle();
    expect(r.running).toBe(false);
    expect(calls).toEqual(["listen 1", "install", "completed", "unlisten 1"]);
  });

  it("a page left before its subscription is in place drops it and sends nothing", async () => {
    const calls: string[] = [];
    const { r } = runner(calls);
    r.requestStart();
    r.attachPage(() => ({}))();
    await settle();
    expect(calls).toEqual(["listen 1", "unlisten 1"]);
  });
});
