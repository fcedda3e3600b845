// Installation telemetry from the install page: `complete` once, `failed` once per failure,
// `canceled` once when the page is left (or the window goes away) before the run completed.
// Nothing is sent unless the operator opted in on the Welcome step.
import { useEffect, useRef } from "preact/hooks";
import { invoke, type TelemetryEventKind } from "../bridge";
import type { ConfigObject } from "../model/config";

export type { TelemetryEventKind };

export interface TelemetryInputs {
  installConfig: ConfigObject | undefined;
  telemetryEnabled: boolean;
  isComplete: boolean;
  errored: boolean;
}

export type TelemetrySend = (event: TelemetryEventKind, config: ConfigObject, telemetryEnabled: boolean) => void;

/** Sends one event through `send_telemetry`, not awaited; a rejection only reaches the console. */
export const sendTelemetry: TelemetrySend = (event, config, telemetryEnabled) => {
  if (!telemetryEnabled) return;
  invoke("send_telemetry", { event, config, telemetryEnabled: true }).catch((err) => console.error(`Failed to send ${event} telemetry:`, err));
};

/**
 * The marks of one mount of the install page. A page mounted while the run is already
 * complete (the finished Install step opened again) reports nothing: that run's `complete`
 * went out from the mount that saw it finish.
 */
export class InstallTelemetry {
  private completeSent: boolean;
  private failureSent = false;
  private cancelSent = false;
  private latest: TelemetryInputs;

  constructor(
    private readonly send: TelemetrySend,
    initial: TelemetryInputs,
  ) {
    this.latest = initial;
    this.completeSent = initial.isComplete;
  }

  /** Called after every render with that render's inputs. */
  update(inputs: TelemetryInputs): void {
    this.latest = inputs;
    const { installConfig, telemetryEnabled, isComplete, errored } = inputs;
    if (isComplete && installConfig && !this.completeSent) {
      this.completeSent = true;
      this.send("complete", installConfig, telemetryEnabled);
    }
    if (!errored) this.failureSent = false;
    else if (installConfig && !this.failureSent) {
      this.failureSent = true;
      this.send("failed", installConfig, telemetryEnabled);
    }
  }

  /** The page is hidden or left. */
  leave(): void {
    if (this.cancelSent) return;
    const { installConfig, telemetryEnabled, isComplete } = this.latest;
    if (isComplete || !installConfig) return;
    this.cancelSent = true;
    this.send("canceled", installConfig, telemetryEnabled);
  }
}

/**
 * Wires one `InstallTelemetry` to the page: inputs after each render, `pagehide`, and the
 * unmount, which counts as leaving only once a zero-delay timer after the mount has fired (so a
 * mount that is at once taken down and set up again reports nothing).
 */
export function attachTelemetryLifecycle(marks: InstallTelemetry, target: Pick<Window, "addEventListener" | "removeEventListener">): () => void {
  let settled = false;
  const timer = setTimeout(() => {
    settled = true;
  }, 0);
  const onHide = () => marks.leave();
  target.addEventListener("pagehide", onHide);
  return () => {
    clearTimeout(timer);
    target.removeEventListener("pagehide", onHide);
    if (settled) marks.leave();
  };
}

/**
 * `holder` keeps the marks of one run across mounts of the page (the run goes on while the
 * operator looks at other steps); without it the marks are the mount's own.
 */
export function useInstallTelemetry(inputs: TelemetryInputs, holder?: { telemetry: InstallTelemetry | null }, send: TelemetrySend = sendTelemetry): void {
  const ref = useRef<InstallTelemetry | null>(null);
  const own = holder ?? { telemetry: ref.current };
  if (own.telemetry === null) own.telemetry = new InstallTelemetry(send, inputs);
  if (!holder) ref.current = own.telemetry;
  const marks = own.telemetry;
  useEffect(() => marks.update(inputs));
  useEffect(() => attachTelemetryLifecycle(marks, window), []);
}
