import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { Alert, Button, DropZone, Spinner, Stepper } from "../kit/components";
import { useTranslation } from "../kit/locale";
import { useNotification } from "../kit/notifications";
import { buildInstallerConfig } from "../model/config";
import { LanguageSelect } from "../shell/LanguageSelect";
import { Logo } from "../shell/Logo";
import { CloseQuestion } from "./CloseQuestion";
import { ResumeNotice } from "./ResumeNotice";
import { WizardContext, useWizard } from "./context";
import { isYamlFileName } from "./importConfig";
import { scrollToFirstError } from "./scrollToError";
import { SIDEBAR_KEYS, wizardSteps } from "./steps";
import { useWizardState } from "./useWizardState";

export function Wizard() {
  const api = useWizardState();
  const { t } = useTranslation();
  const notify = useNotification();
  useTestDevFill(api.devFill);
  const onDropFiles = (files: File[]) => {
    const accepted = files.filter((f) => isYamlFileName(f.name));
    if (accepted.length > 0) void api.onImportConfig(accepted);
    if (accepted.length < files.length) notify.error(t("Wizard.InvalidFilesError"), { closeButton: true });
  };
  return (
    <WizardContext.Provider value={api}>
      <DropZone class="qv-wizard" enabled={api.currentStepId === "modules"} overlayText={t("Wizard.DropOverlay")} onDropFiles={onDropFiles}>
        <WizardLayout />
      </DropZone>
      <CloseQuestion running={api.install.running} />
    </WizardContext.Provider>
  );
}

// The development fill has no control in the page. Test-support programs that inject a script
// into the window set `__QV_TEST_HOOKS__` and dispatch "qv-test-dev-fill" to walk the wizard
// with sample answers; the installer itself never sets the flag, so the event does nothing.
function useTestDevFill(devFill: (mode?: "fresh" | "rerun") => void) {
  useEffect(() => {
    const onEvent = (e: Event) => {
      if ((window as unknown as { __QV_TEST_HOOKS__?: unknown }).__QV_TEST_HOOKS__ !== true) return;
      const mode = (e as CustomEvent<{ mode?: "fresh" | "rerun" }>).detail?.mode;
      devFill(mode ?? "fresh");
    };
    window.addEventListener("qv-test-dev-fill", onEvent);
    return () => window.removeEventListener("qv-test-dev-fill", onEvent);
  }, [devFill]);
}

function WizardLayout() {
  const w = useWizard();
  const { t } = useTranslation();
  return (
    <div class="qv-layout">
      <nav class="qv-sidebar" aria-label={t("WizardLayout.StepsAriaLabel")}>
        <Stepper
          items={wizardSteps.map((step, index) => {
            // A run of this window that completed marks its step, wherever it ended.
            const done = w.completedSteps.has(index) || (step.id === "install" && w.runOutcome === "completed");
            return {
              label: t(SIDEBAR_KEYS[step.id]),
              done,
              failed: step.id === "install" && w.runOutcome === "failed",
              current: index === w.currentStep,
              interactive: index !== w.currentStep && (done || index < w.currentStep || (w.installReachable && step.id === "install")),
              onSelect: () => w.goToStep(index),
            };
          })}
        />
        <div class="qv-sidebar__brand">
          <Logo />
          <span class="qv-sidebar__product">{t("WizardLayout.ProductName")}</span>
        </div>
      </nav>
      <main class="qv-content">
        <StepContainer key={w.dataGeneration} />
        {w.currentStepId !== "install" && <WizardFooter />}
      </main>
    </div>
  );
}

function StepContainer() {
  const w = useWizard();
  const scrollRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    scrollRef.current?.scrollTo?.({ top: 0 });
  }, [w.currentStep]);
  const onFocusIn = useKeyboardFieldInView();
  const step = wizardSteps[w.currentStep]!;
  const View = step.component;
  return (
    <div class="qv-step-container" ref={scrollRef} onFocusIn={onFocusIn}>
      {w.install.running && step.id !== "install" && <InstallRunningNotice />}
      {w.runOutcome && step.id !== "install" && <InstallEndedNotice outcome={w.runOutcome} />}
      {!w.startupDataLoaded ? (
        <div class="qv-loading">
          <Spinner size="l" />
        </div>
      ) : (
        <View
          data={w.stepData[step.id]}
          errors={w.stepErrors[step.id]}
          onChange={w.onFormValueChange}
          onImportConfig={w.onImportConfig}
          onAdvance={w.goNext}
          allStepData={w.stepData}
          installCompleted={w.installCompleted}
        />
      )}
    </div>
  );
}

/**
 * A field reached with the keyboard comes wholly into view, with its label and hint. The
 * browser only scrolls the control itself to the edge of the step, which leaves the rest of the
 * field under the footer. A field focused by the pointer is where the operator sees it already,
 * and is not moved under the pointer.
 */
function useKeyboardFieldInView(): (e: FocusEvent) => void {
  const byKeyboard = useRef(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Tab") byKeyboard.current = true;
    };
    const onPointer = () => {
      byKeyboard.current = false;
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer, true);
    };
  }, []);
  return (e: FocusEvent) => {
    if (!byKeyboard.current || !(e.target instanceof Element)) return;
    const field = e.target.closest(".omk-field") ?? e.target;
    field.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  };
}

/** On every step but Install while a run goes on: changes made now are for the next run. */
function InstallRunningNotice() {
  const { t } = useTranslation();
  return (
    <div class="qv-install-running" data-testid="install-running" role="status">
      <Spinner size="s" />
      <span>{t("WizardLayout.InstallRunning")}</span>
    </div>
  );
}

/** On every step but Install once the run of this window ended: how, and the way to its result. */
function InstallEndedNotice(props: { outcome: "completed" | "failed" }) {
  const w = useWizard();
  const { t } = useTranslation();
  const failed = props.outcome === "failed";
  return (
    <Alert tone={failed ? "error" : "success"} class="qv-install-ended">
      <div class="qv-install-ended__body" data-testid="install-ended">
        <span>{t(failed ? "WizardLayout.InstallFailed" : "WizardLayout.InstallCompleted")}</span>
        <Button variant="secondary" size="s" onClick={() => w.goToStep(wizardSteps.findIndex((s) => s.id === "install"))}>
          {t("WizardFooter.ShowInstallation")}
        </Button>
      </div>
    </Alert>
  );
}

function WizardFooter() {
  const w = useWizard();
  const { t } = useTranslation();
  const notify = useNotification();
  const [pending, setPending] = useState(false);
  const running = useRef(false);
  const stepRef = useRef(w.currentStep);
  stepRef.current = w.currentStep;
  const next = async () => {
    if (running.current) return;
    running.current = true;
    setPending(true);
    try {
      const before = w.currentStep;
      await w.goNext();
      // Refused: bring the first error into view (it may be far below or in the side panel).
      requestAnimationFrame(() => {
        if (stepRef.current === before) scrollToFirstError();
      });
    } finally {
      running.current = false;
      setPending(false);
    }
  };
  return (
    <footer class="qv-footer">
      <div class="qv-footer__start">
        {w.isFirstStep ? (
          <LanguageSelect />
        ) : (
          <Button variant="secondary" onClick={w.goPrev}>
            {t("WizardFooter.Back")}
          </Button>
        )}
      </div>
      {w.currentStepId === "review" && w.lastRun?.step && !w.runStarted && <ResumeNotice step={w.lastRun.step.name} class="qv-footer__notice" />}
      <div class="qv-footer__end">
        {w.currentStepId === "review" ? (
          <>
            <Button
              variant="secondary"
              onClick={() => {
                invoke("download_config", { config: buildInstallerConfig(w.stepData, false) }).catch((err) => {
                  console.error("Failed to download config:", err);
                  notify.error(err, { closeButton: true });
                });
              }}
            >
              {t("WizardFooter.DownloadConfig")}
            </Button>
            {w.install.running ? (
              // One run at a time: while one goes on, this only leads to it.
              <Button variant="primary" onClick={() => void w.goNext()}>
                {t("WizardFooter.ShowInstallation")}
              </Button>
            ) : (
              <Button
                variant="primary"
                onClick={() => {
                  w.setInstallCompleted(false);
                  w.install.runner.requestStart();
                  void w.goNext();
                }}
              >
                {t("WizardFooter.Install")}
              </Button>
            )}
          </>
        ) : (
          <Button variant="primary" loading={pending} onClick={next} data-testid="next">
            {t("WizardFooter.Next")}
          </Button>
        )}
      </div>
    </footer>
  );
}
