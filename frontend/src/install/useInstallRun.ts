// The wizard's install run: subscribe to `install-progress`, send `install`, reduce the events,
// retry. The run belongs to the wizard, not to one mount of the Install page: it goes on while
// the operator looks at other steps, and the page shows it again when it comes back.
import { useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { invoke, listen, type EventName, type UnlistenFn } from "../bridge";
import { errorMessage } from "../kit/notifications";
import type { ConfigObject } from "../model/config";
import { emptyRun, reduceRun, type ProgressEvent, type RunAction, type RunState } from "./progress";
import type { InstallTelemetry } from "./telemetry";

export const PROGRESS_EVENT = "install-progress" satisfies EventName;

export interface RunnerDeps {
  listen: (handler: (payload: ProgressEvent) => void) => Promise<UnlistenFn>;
  install: (config: ConfigObject) => Promise<unknown>;
  dispatch: (action: RunAction) => void;
  clock: () => number;
  /** The run's `install` answered well. */
  completed: () => void;
  /** The number of `install` commands in flight changed. */
  inFlightChanged: (count: number) => void;
}

/**
 * The install run of one wizard, apart from the view. The subscription lives while an Install
 * page is mounted or a run is going; a requested run starts once it is in place.
 */
export class InstallRunner {
  private inFlight = 0;
  private failed = false;
  private pages = 0;
  private startRequested = false;
  private retryInFlight = false;
  private seq = 0;
  private config: ConfigObject | undefined;
  private unlisten: UnlistenFn | null = null;
  private subscribing: Promise<void> | null = null;
  /** The telemetry marks of the current run, kept across mounts of the page. */
  telemetry: InstallTelemetry | null = null;

  constructor(private readonly deps: RunnerDeps) {}

  /** An `install` is in flight and its run has not failed. */
  get running(): boolean {
    return this.inFlight > 0 && !this.failed;
  }

  /** The next mount of the Install page starts a new run. */
  requestStart(): void {
    this.startRequested = true;
    this.telemetry = null;
    this.deps.dispatch({ type: "reset" });
  }

  /** A failed event ends the run for the page even before the command answers. */
  setFailed(failed: boolean): void {
    this.failed = failed;
    this.release();
  }

  /**
   * A mount of the Install page: the subscription is made (or kept) and, once it is in place
   * and the page is still mounted, a requested run starts with the configuration of that
   * moment. Answers the clean-up.
   */
  attachPage(config: () => ConfigObject | undefined): () => void {
    let cancelled = false;
    this.pages += 1;
    void this.subscribe().then(() => {
      if (cancelled || !this.startRequested) return;
      const c = config();
      if (!c) return;
      this.startRequested = false;
      this.config = c;
      void this.send(false);
    });
    return () => {
      if (cancelled) return;
      cancelled = true;
      this.pages -= 1;
      this.release();
    };
  }

  /** Sends the run's own configuration again; nothing without a run or while a retry is in flight. */
  retry(): Promise<void> | undefined {
    if (!this.config || this.retryInFlight) return undefined;
    this.retryInFlight = true;
    this.deps.dispatch({ type: "retry" });
    return this.subscribe()
      .then(() => this.send(true))
      .finally(() => {
        this.retryInFlight = false;
      });
  }

  private wanted(): boolean {
    return this.pages > 0 || this.running;
  }

  private drop(fn: UnlistenFn): void {
    fn().catch((err) => console.error("Failed to unsubscribe from install progress:", err));
  }

  /** Drops the subscription when neither a page nor a running install needs it. */
  private release(): void {
    if (this.wanted() || !this.unlisten) return;
    const fn = this.unlisten;
    this.unlisten = null;
    this.drop(fn);
  }

  private subscribe(): Promise<void> {
    if (this.unlisten) return Promise.resolve();
    if (this.subscribing) return this.subscribing;
    this.subscribing = this.deps
      .listen((payload) => this.deps.dispatch({ type: "event", event: payload, at: this.deps.clock() }))
      .then(
        (fn) => {
          this.subscribing = null;
          if (this.wanted()) this.unlisten = fn;
          else this.drop(fn);
        },
        (err) => {
          // Without progress events the run still ends in the success view or a failure.
          this.subscribing = null;
          console.error("Failed to subscribe to install progress:", err);
        },
      );
    return this.subscribing;
  }

  private send(retry: boolean): Promise<void> {
    const config = this.config;
    if (!config) return Promise.resolve();
    const seq = ++this.seq;
    this.inFlight += 1;
    this.failed = false;
    this.deps.inFlightChanged(this.inFlight);
    return this.deps
      .install(config)
      .then(
        () => {
          // Only the latest send's answer speaks for the run (a retry's always does).
          if (retry || seq === this.seq) this.deps.completed();
        },
        (err) => {
          console.error("Installation failed:", err);
          if (seq === this.seq) {
            this.failed = true;
            this.deps.dispatch({ type: "rejected", message: errorMessage(err), at: this.deps.clock() });
          }
        },
      )
      .finally(() => {
        this.inFlight -= 1;
        this.deps.inFlightChanged(this.inFlight);
        this.release();
      });
  }
}

export interface InstallController {
  run: RunState;
  /** An `install` command is in flight and its run has not failed. */
  running: boolean;
  /** A retry is in flight. */
  retrying: boolean;
  runner: InstallRunner;
  retry: () => void;
}

export function useInstallController(setInstallCompleted: (value: boolean) => void): InstallController {
  const [run, dispatch] = useReducer(reduceRun, undefined, emptyRun);
  const [inFlight, setInFlight] = useState(0);
  const [retrying, setRetrying] = useState(false);
  const completed = useRef(setInstallCompleted);
  completed.current = setInstallCompleted;
  const runner = useMemo(
    () =>
      new InstallRunner({
        listen: (handler) => listen(PROGRESS_EVENT, (e) => handler(e.payload)),
        install: (config) => invoke("install", { config }),
        dispatch,
        clock: () => Date.now(),
        completed: () => completed.current(true),
        inFlightChanged: setInFlight,
      }),
    [],
  );
  useEffect(() => runner.setFailed(run.error !== null), [run.error]);
  const running = inFlight > 0 && run.error === null;
  return useMemo(
    () => ({
      run,
      running,
      retrying,
      runner,
      retry: () => {
        const pending = runner.retry();
        if (!pending) return;
        setRetrying(true);
        void pending.finally(() => setRetrying(false));
      },
    }),
    [run, running, retrying],
  );
}
