import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, type LastRun } from "../bridge";
import { isolated, useTranslation } from "../kit/locale";
import { flushPendingText } from "../kit/pendingText";
import { errorMessage, useNotification } from "../kit/notifications";
import { useInstallController, type InstallController } from "../install/useInstallRun";
import { importInstallerConfig } from "../model/config";
import { emptyStepErrors, initialStepData, type ErrorMapText, type StepData, type StepErrors, type StepId } from "../model/stepData";
import { devFillData, type DevFillMode } from "./devFill";
import { parseSingleYamlDocument } from "./importConfig";
import { wizardSteps } from "./steps";
import type { BeforeNextHook } from "./types";

export interface WizardState {
  currentStep: number;
  completedSteps: Set<number>;
  stepData: StepData;
  stepErrors: StepErrors;
  dataGeneration: number;
  installCompleted: boolean;
  firstTimeInstallation: boolean;
  autoFilledWithMockData: boolean;
  startupDataLoaded: boolean;
  /**
   * The stored run that did not finish: told on Review until the run that resumes it starts;
   * the locked configuration's notice follows it. Gone once a later run of this window starts
   * or a run completes.
   */
  lastRun: LastRun | null;
}

export interface WizardApi extends WizardState {
  currentStepId: StepId;
  isFirstStep: boolean;
  isLastStep: boolean;
  goNext: () => Promise<void>;
  goPrev: () => void;
  goToStep: (index: number) => void;
  onFormValueChange: (key: string, value: unknown) => void;
  clearStepError: (path: string) => void;
  setStepErrors: (map: ErrorMapText) => void;
  registerBeforeNext: (hook?: BeforeNextHook) => void;
  onImportConfig: (files: File[]) => Promise<void>;
  devFill: (mode?: DevFillMode) => void;
  setInstallCompleted: (value: boolean) => void;
  /** The install run, which outlives the Install page. */
  install: InstallController;
  /** A run of this window has started (the first one resumes `lastRun`). */
  runStarted: boolean;
  /** The Install step can be opened from any step: a run goes on, or one of this window ended. */
  installReachable: boolean;
  /** How the latest run of this window ended; null while it goes on or before any run. */
  runOutcome: "completed" | "failed" | null;
}

export const initialWizardState = (): WizardState => ({
  currentStep: 0,
  completedSteps: new Set(),
  stepData: initialStepData(),
  stepErrors: emptyStepErrors(),
  dataGeneration: 0,
  installCompleted: false,
  firstTimeInstallation: false,
  autoFilledWithMockData: false,
  startupDataLoaded: false,
  lastRun: null,
});

/** Advance: mark the current step done, move on unless it is the last one, clear its errors. */
export function advance(s: WizardState): WizardState {
  const completedSteps = new Set(s.completedSteps);
  completedSteps.add(s.currentStep);
  const id = wizardSteps[s.currentStep]!.id;
  return {
    ...s,
    completedSteps,
    currentStep: Math.min(s.currentStep + 1, wizardSteps.length - 1),
    stepErrors: { ...s.stepErrors, [id]: {} },
  };
}

export function useWizardState(): WizardApi {
  const [state, setState] = useState<WizardState>(initialWizardState);
  const stateRef = useRef(state);
  stateRef.current = state;
  const beforeNext = useRef<BeforeNextHook | undefined>(undefined);
  const notify = useNotification();
  const locale = useTranslation();
  const { t } = locale;
  const tRef = useRef(t);
  tRef.current = t;
  const setInstallCompleted = useCallback((value: boolean) => update((s) => (s.installCompleted === value ? s : { ...s, installCompleted: value })), []);
  const install = useInstallController(setInstallCompleted);
  // The run that resumes the stored run stands for it until it ends, failure included; the next
  // run of this window (Retry, or Install again) resumes from that run instead.
  const runEnded = install.run.error !== null || state.installCompleted;
  const [runStarted, setRunStarted] = useState(false);
  const endedOnce = useRef(false);
  useEffect(() => {
    if (install.running || runEnded) setRunStarted(true);
    const laterRun = install.running && endedOnce.current;
    if (runEnded) endedOnce.current = true;
    if (state.installCompleted || laterRun) update((s) => (s.lastRun === null ? s : { ...s, lastRun: null }));
  }, [install.running, runEnded, state.installCompleted]);
  // The Install step can be opened from any step once a run of this window has started: while
  // it goes on, and afterwards with its result.
  const installReachable = useRef(false);
  installReachable.current = install.running || runStarted;
  const runOutcome = install.running || !runStarted ? null : state.installCompleted ? "completed" : install.run.error !== null ? "failed" : null;
  // A run that ended has stored its state once the back end says it holds one: what a restart
  // would then lock is locked here too, with the values it would show.
  useEffect(() => {
    if (runOutcome === null || !stateRef.current.firstTimeInstallation) return;
    let alive = true;
    void (async () => {
      try {
        if ((await invoke("first_time_installation")) !== false) return;
        const stored = await invoke("get_config");
        if (!alive) return;
        flushPendingText();
        update((s) => {
          if (!s.firstTimeInstallation) return s;
          const restored = stored === null ? s.stepData : importInstallerConfig(stored, s.stepData);
          return { ...s, firstTimeInstallation: false, stepData: { ...s.stepData, configuration: restored.configuration } };
        });
      } catch (err) {
        console.error("Failed to read the stored state after the run:", err);
      }
    })();
    return () => {
      alive = false;
    };
  }, [runOutcome]);

  const update = useCallback((fn: (s: WizardState) => WizardState) => {
    setState((s) => {
      const next = fn(s);
      stateRef.current = next;
      return next;
    });
  }, []);

  // Start-up load: once per creation of the wizard; a late answer after removal is dropped.
  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const preloads = wizardSteps.filter((s) => s.preLoadData);
        const [firstTime, ...loaded] = await Promise.all([invoke("first_time_installation"), ...preloads.map((s) => s.preLoadData!())]);
        const [stored, lastRun] =
          firstTime === false
            ? await Promise.all([
                invoke("get_config"),
                // Only a notice on the Install step depends on it: a failure is no failed start.
                invoke("get_last_run").catch((err) => {
                  console.warn("Failed to read the last run:", err);
                  return null;
                }),
              ])
            : [undefined, null];
        if (!alive) return;
        let data: StepData = stateRef.current.stepData;
        preloads.forEach((s, i) => {
          data = { ...data, [s.id]: { ...(data[s.id] as object), ...(loaded[i] as object) } };
        });
        if (stored !== undefined && stored !== null) data = importInstallerConfig(stored, data);
        update((s) => ({
          ...s,
          firstTimeInstallation: firstTime !== false,
          stepData: data,
          dataGeneration: s.dataGeneration + 1,
          startupDataLoaded: true,
          lastRun: lastRun?.step ? lastRun : null,
        }));
      } catch (err) {
        console.error("Failed to load startup data:", err);
        if (!alive) return;
        // Without the stored state nothing is known to protect: treat the run as a first
        // installation, so the operator is not left with locked, empty fields.
        notify.error(tRef.current("useWizardState.StartupLoadFailed", { message: isolated(locale.dir, errorMessage(err)) }), {
          closeButton: true,
          persistent: true,
        });
        update((s) => ({ ...s, firstTimeInstallation: true, startupDataLoaded: true }));
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  const goNext = useCallback(async () => {
    flushPendingText();
    const hook = beforeNext.current;
    if (hook) {
      // Keys typed while the check ran belong to this step: they are checked before it is left.
      do {
        if (!(await hook())) return;
      } while (flushPendingText());
      update(advance);
      return;
    }
    const s = stateRef.current;
    const step = wizardSteps[s.currentStep]!;
    if (step.validator && !step.validator(s.stepData)) {
      const errors = step.errorCollector?.(s.stepData) ?? {};
      update((cur) => ({ ...cur, stepErrors: { ...cur.stepErrors, [wizardSteps[cur.currentStep]!.id]: errors } }));
      return;
    }
    update(advance);
  }, []);

  const onImportConfig = useCallback(async (files: File[]) => {
    const file = files[0];
    if (!file) return;
    flushPendingText();
    try {
      const doc = await parseSingleYamlDocument(await file.text());
      const data = importInstallerConfig(doc, stateRef.current.stepData);
      // The errors were about the answers the import replaced.
      update((s) => ({ ...s, stepData: data, stepErrors: emptyStepErrors(), dataGeneration: s.dataGeneration + 1 }));
      notify.success(tRef.current("useWizardState.ImportSuccess"), { closeButton: true });
    } catch (err) {
      const message = err instanceof Error && err.message ? err.message : tRef.current("useWizardState.ImportFailed");
      notify.error(message, { closeButton: true });
    }
  }, []);

  const ops = useMemo(
    () => ({
      goNext,
      onImportConfig,
      goPrev: () => {
        flushPendingText();
        update((s) => ({ ...s, currentStep: Math.max(0, s.currentStep - 1) }));
      },
      // Once a run of this window has started, its step can be opened from any step.
      goToStep: (index: number) => {
        flushPendingText();
        update((s) =>
          index !== s.currentStep &&
          index >= 0 &&
          index < wizardSteps.length &&
          (index < s.currentStep || s.completedSteps.has(index) || (installReachable.current && wizardSteps[index]!.id === "install"))
            ? { ...s, currentStep: index }
            : s,
        );
      },
      onFormValueChange: (key: string, value: unknown) =>
        update((s) => {
          const id = wizardSteps[s.currentStep]!.id;
          return { ...s, stepData: { ...s.stepData, [id]: { ...(s.stepData[id] as object), [key]: value } } };
        }),
      clearStepError: (path: string) =>
        update((s) => {
          const id = wizardSteps[s.currentStep]!.id;
          if (!(path in s.stepErrors[id])) return s;
          const errors = { ...s.stepErrors[id] };
          delete errors[path];
          return { ...s, stepErrors: { ...s.stepErrors, [id]: errors } };
        }),
      setStepErrors: (map: ErrorMapText) => update((s) => ({ ...s, stepErrors: { ...s.stepErrors, [wizardSteps[s.currentStep]!.id]: { ...map } } })),
      registerBeforeNext: (hook?: BeforeNextHook) => {
        beforeNext.current = hook;
      },
      devFill: (mode: DevFillMode = "fresh") => {
        flushPendingText();
        update((s) => ({
          ...s,
          stepData: devFillData(s.stepData, mode),
          stepErrors: emptyStepErrors(),
          dataGeneration: s.dataGeneration + 1,
          autoFilledWithMockData: true,
        }));
      },
      setInstallCompleted,
    }),
    [],
  );

  return {
    ...state,
    ...ops,
    install,
    runStarted,
    installReachable: installReachable.current,
    runOutcome,
    currentStepId: wizardSteps[state.currentStep]!.id,
    isFirstStep: state.currentStep === 0,
    isLastStep: state.currentStep === wizardSteps.length - 1,
  };
}
