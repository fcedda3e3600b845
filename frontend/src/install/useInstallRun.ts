// The install page's run: subscribe to `install-progress`, then send `install` once per mount;
// reduce the events; retry; the page clock.
import { useCallback, useEffect, useReducer, useRef, useState } from "preact/hooks";
import { invoke, listen, type EventName, type UnlistenFn } from "../bridge";
import { errorMessage } from "../kit/notifications";
import type { ConfigObject } from "../model/config";
import { emptyRun, reduceRun, type ProgressEvent, type RunAction, type RunState } from "./progress";

export const PROGRESS_EVENT: EventName = "install-progress";
const CLOCK_TICK_MS = 1000;

/** What lives as long as one mount of the page, across a mount effect that runs twice. */
export interface MountMarks {
  /** The first `install` of this mount went out. */
  sent: boolean;
  /** The page is mounted (an answer that arrives later is dropped). */
  alive: boolean;
  /** Number of the latest `install` sent; an older send's rejection is stale. */
  seq: number;
}

export const newMountMarks = (): MountMarks => ({ sent: false, alive: false, seq: 0 });

export interface MountDeps {
  listen: (event: typeof PROGRESS_EVENT, handler: (payload: ProgressEvent) => void) => Promise<UnlistenFn>;
  dispatch: (action: RunAction) => void;
  clock: () => number;
  /** The install configuration, read when the subscription is in place. */
  config: () => ConfigObject | undefined;
  /** False when the run this page shows has already completed: nothing more to send. */
  shouldSend: () => boolean;
  send: () => void;
}

/**
 * The mount effect: subscribe and wait for it; if the page is still mounted, send `install`
 * unless this mount sent it already. Answers the clean-up. Safe to run twice on one set of
 * marks (mount, clean-up, mount): only the surviving subscription sends.
 */
export function startInstallMount(marks: MountMarks, deps: MountDeps): () => void {
  let cancelled = false;
  let unlisten: UnlistenFn | null = null;
  marks.alive = true;
  const drop = (fn: UnlistenFn) => fn().catch((err) => console.error("Failed to unsubscribe from install progress:", err));
  const sendOnce = () => {
    if (cancelled || marks.sent || !deps.config() || !deps.shouldSend()) return;
    marks.sent = true;
    deps.send();
  };
  deps
    .listen(PROGRESS_EVENT, (payload) => deps.dispatch({ type: "event", event: payload, at: deps.clock() }))
    .then(
      (fn) => {
        if (cancelled) {
          void drop(fn);
          return;
        }
        unlisten = fn;
        sendOnce();
      },
      (err) => {
        // Without progress events the run still ends in the success view or a failure.
        console.error("Failed to subscribe to install progress:", err);
        sendOnce();
      },
    );
  return () => {
    cancelled = true;
    marks.alive = false;
    if (unlisten) void drop(unlisten);
    unlisten = null;
  };
}

export interface InstallRun {
  run: RunState;
  now: number;
  retrying: boolean;
  handleRetry: () => void;
}

export function useInstallRun(options: {
  installConfig: ConfigObject | undefined;
  installCompleted: boolean;
  setInstallCompleted: (value: boolean) => void;
}): InstallRun {
  const [run, dispatch] = useReducer(reduceRun, undefined, emptyRun);
  const [now, setNow] = useState(() => Date.now());
  const [retrying, setRetrying] = useState(false);
  const marks = useRef<MountMarks>(newMountMarks());
  const retryInFlight = useRef(false);
  const latest = useRef(options);
  latest.current = options;
  // Whether the run was already complete when this page was mounted (read once).
  const completeAtMount = useRef(options.installCompleted);

  const sendInstall = useCallback((retry: boolean) => {
    const m = marks.current;
    const config = latest.current.installConfig;
    if (!config) return Promise.resolve();
    const seq = ++m.seq;
    return invoke("install", { config }).then(
      () => {
        // The first send's answer is for this mount only; a retry's answer always counts.
        if (retry || m.alive) latest.current.setInstallCompleted(true);
      },
      (err) => {
        console.error("Installation failed:", err);
        if (m.alive && seq === m.seq) dispatch({ type: "rejected", message: errorMessage(err) });
      },
    );
  }, []);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  useEffect(
    () =>
      startInstallMount(marks.current, {
        listen: (event, handler) => listen(event, (e) => handler(e.payload)),
        dispatch,
        clock: () => Date.now(),
        config: () => latest.current.installConfig,
        shouldSend: () => !completeAtMount.current,
        send: () => void sendInstall(false),
      }),
    [],
  );

  const handleRetry = useCallback(() => {
    if (!latest.current.installConfig || retryInFlight.current) return;
    retryInFlight.current = true;
    setRetrying(true);
    dispatch({ type: "retry" });
    void sendInstall(true).finally(() => {
      retryInFlight.current = false;
      setRetrying(false);
    });
  }, []);

  return { run, now, retrying, handleRetry };
}
