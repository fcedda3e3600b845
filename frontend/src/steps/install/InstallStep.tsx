import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Button, ProgressBar, Spinner } from "../../kit/components";
import { IconCheck, IconX } from "../../kit/icons";
import { TransWithElements, isolated, useTranslation } from "../../kit/locale";
import { buildInstallerConfig } from "../../model/config";
import { DOCS_URL } from "../../settings";
import {
  computeInstallProgress,
  failureDetail,
  formatLongDuration,
  formatShortDuration,
  phaseSeconds,
  platformUrl,
  type Heading,
  type InstallProgress,
  type Phase,
  type RunError,
  type RunState,
} from "../../install/progress";
import { useInstallTelemetry } from "../../install/telemetry";
import { useWizard } from "../../wizard/context";
import type { StepViewProps } from "../../wizard/types";
import { PageHeader } from "../PageHeader";

export const TROUBLESHOOTING_URL = `${DOCS_URL}/documentation/en/knowledge-base/installer`;
/** Shown when the operator left the deployment domain empty (a reserved documentation domain). */
export const EXAMPLE_DOMAIN = "example.com";

const NO_IDS: ReadonlySet<string> = new Set();

export function InstallStep(props: StepViewProps<"install">) {
  const w = useWizard();
  const locale = useTranslation();
  const { t } = locale;
  const all = props.allStepData;
  const installConfig = useMemo(() => (all ? buildInstallerConfig(all, w.autoFilledWithMockData) : undefined), [all, w.autoFilledWithMockData]);
  const telemetryEnabled = Boolean(all?.welcome?.telemetryEnabled);
  const modules = all?.modules?.modules ?? [];
  const installedIds = all?.modules?.installed_modules ?? NO_IDS;
  const adminEmail = all?.configuration?.admin?.email?.trim() || t("InstallStep.AdminEmailFallback");
  const domain = all?.configuration?.domain?.domain?.trim() || EXAMPLE_DOMAIN;

  const { run, retrying, retry: handleRetry, runner } = w.install;
  const now = usePageClock();
  const configRef = useRef(installConfig);
  configRef.current = installConfig;
  useEffect(() => runner.attachPage(() => configRef.current), []);
  useInstallTelemetry({ installConfig, telemetryEnabled, isComplete: props.installCompleted, errored: run.error !== null }, runner);

  useEffect(() => {
    if (props.installCompleted) void props.onAdvance();
  }, [props.installCompleted]);

  if (props.installCompleted) return <InstallSuccess domain={domain} email={adminEmail} />;

  const progress = computeInstallProgress(run, now, modules, installedIds);
  // A run that stopped says so; the heading of a running one names what it works on.
  const title = run.error ? t("PhaseList.InstallationFailed") : headingText(locale, progress.heading);
  return (
    <div class="qv-step qv-install" data-testid="install-page">
      <PageHeader title={title} subtitle={<span data-testid="install-meta">{metaText(t, run, progress)}</span>} />
      <ProgressBar value={progress.progressPct} max={100} tone={run.error ? "error" : "success"} label={title} />
      {run.error && run.error.id === null && (
        <div class="qv-run-failure" data-testid="run-failure">
          <span class="qv-phase__icon qv-phase__icon--error" aria-hidden="true">
            <IconX size={14} />
          </span>
          <div class="qv-run-failure__body">
            <PhaseError error={run.error} />
          </div>
          <RetryButton retrying={retrying} onRetry={handleRetry} />
        </div>
      )}
      <PhaseList run={run} now={now} retrying={retrying} onRetry={handleRetry} />
    </div>
  );
}

/** The page clock: the current time, refreshed once a second while the page is mounted. */
function usePageClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

type T = ReturnType<typeof useTranslation>["t"];

function headingText({ t, dir }: ReturnType<typeof useTranslation>, heading: Heading): string {
  switch (heading.kind) {
    case "installing":
      return t("InstallStep.HeadingInstalling", { target: isolated(dir, heading.target) });
    case "updating":
      return t("InstallStep.HeadingUpdating", { target: isolated(dir, heading.target) });
    default:
      return t("InstallStep.HeadingPlatform");
  }
}

function metaText(t: T, run: RunState, p: InstallProgress): string {
  if (run.restarting) return t("InstallStep.Restarting");
  if (run.phases.length === 0) return run.error ? "" : t("InstallStep.Preparing");
  const values = { position: p.stepPosition, total: run.phases.length, elapsed: formatLongDuration(p.elapsedSeconds) };
  if (p.remainingSeconds === null) return t("InstallStep.ProgressMeta", values);
  return t("InstallStep.ProgressMetaWithRemaining", { ...values, remaining: formatLongDuration(p.remainingSeconds) });
}

function RetryButton(props: { retrying: boolean; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <Button variant="secondary" size="s" loading={props.retrying} disabled={props.retrying} onClick={props.onRetry} data-testid="retry">
      {t("PhaseList.Retry")}
    </Button>
  );
}

function PhaseList(props: { run: RunState; now: number; retrying: boolean; onRetry: () => void }) {
  const { run } = props;
  if (run.phases.length === 0) return null;
  return (
    <ol class="qv-phases" data-testid="phase-list">
      {run.phases.map((phase) => (
        <PhaseRow key={phase.id} phase={phase} {...props} />
      ))}
    </ol>
  );
}

function PhaseRow(props: { phase: Phase; run: RunState; now: number; retrying: boolean; onRetry: () => void }) {
  const { phase, run } = props;
  const status = run.statuses[phase.id] ?? "pending";
  const seconds = phaseSeconds(run, phase.id, props.now);
  return (
    <li class={`qv-phase qv-phase--${status}`} data-testid={`phase-${phase.id}`} data-status={status}>
      <span class={`qv-phase__icon qv-phase__icon--${status}`} aria-hidden="true">
        {status === "done" ? (
          <IconCheck size={14} />
        ) : status === "active" ? (
          <Spinner size="s" />
        ) : status === "error" ? (
          <IconX size={14} />
        ) : (
          <span class="qv-pending-mark" />
        )}
      </span>
      <div class="qv-phase__label">
        <span class="qv-phase__name">
          <bdi>{phase.name}</bdi>
        </span>
        {status === "error" && run.error && run.error.id !== null && <PhaseError error={run.error} />}
      </div>
      <div class="qv-phase__end">
        {status === "error" ? <RetryButton retrying={props.retrying} onRetry={props.onRetry} /> : <PhaseDuration run={run} id={phase.id} seconds={seconds} />}
      </div>
    </li>
  );
}

function PhaseDuration(props: { run: RunState; id: string; seconds: number | null }) {
  const { t } = useTranslation();
  if (props.run.skipped[props.id]) return <span class="qv-phase__duration qv-phase__duration--skipped">{t("PhaseList.Skipped")}</span>;
  return props.seconds !== null ? <span class="qv-phase__duration">{formatShortDuration(props.seconds)}</span> : null;
}

function PhaseError(props: { error: RunError }) {
  const { t } = useTranslation();
  const message = props.error.message || t("PhaseList.InstallationFailed");
  const detail = failureDetail(message, props.error.detail);
  const link = (
    <a class="qv-link" href={TROUBLESHOOTING_URL} target="_blank" rel="noopener noreferrer">
      {t("PhaseError.TroubleshootingGuide")}
    </a>
  );
  return (
    <div class="qv-phase-error" data-testid="phase-error">
      {/* The back end's texts, in English: each keeps its own reading order in any page. */}
      <div class="qv-phase-error__message" role="alert">
        <bdi>{message}</bdi>
      </div>
      {detail !== null && (
        <pre class="qv-phase-error__detail" dir="ltr">
          {detail}
        </pre>
      )}
      <div class="qv-phase-error__hint">
        <TransWithElements text={t("PhaseError.TroubleshootingHint")} elements={{ link }} />
      </div>
    </div>
  );
}

function InstallSuccess(props: { domain: string; email: string }) {
  const { t, dir } = useTranslation();
  const url = platformUrl(props.domain);
  // The platform opens in the desktop's browser (a new browsing context), never in this window.
  const link = () =>
    url ? (
      <a class="qv-link" href={url} target="_blank" rel="noopener noreferrer" dir="ltr">
        {props.domain}
      </a>
    ) : (
      <span class="qv-mono" dir="ltr">
        {props.domain}
      </span>
    );
  return (
    <div class="qv-step qv-install-success" data-testid="install-success">
      <span class="qv-install-success__icon" aria-hidden="true">
        <IconCheck size={32} />
      </span>
      <h1 class="qv-page-header__title">{t("InstallSuccess.Title")}</h1>
      <p>
        <TransWithElements text={t("InstallSuccess.RunningAt")} elements={{ link: link() }} />
      </p>
      <p>{t("InstallSuccess.ActivationHint", { email: isolated(dir, props.email) })}</p>
      <p>
        <TransWithElements text={t("InstallSuccess.SignInHere")} elements={{ link: link() }} />
      </p>
    </div>
  );
}
