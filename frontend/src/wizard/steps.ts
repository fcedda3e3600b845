import { ModulesStep, modulesValidator, preLoadModules } from "../steps/ModulesStep";
import { pendingStep } from "../steps/PendingStep";
import { WelcomeStep, welcomeErrorCollector, welcomeValidator } from "../steps/WelcomeStep";
import type { StepRecord } from "./types";

export const wizardSteps: StepRecord[] = [
  { id: "welcome", label: "Welcome", component: WelcomeStep, validator: welcomeValidator, errorCollector: welcomeErrorCollector },
  { id: "modules", label: "Apps", component: ModulesStep, validator: modulesValidator, preLoadData: preLoadModules },
  { id: "infrastructure", label: "Infrastructure", component: pendingStep("WizardLayout.StepInfrastructure"), validator: null },
  { id: "configuration", label: "Configuration", component: pendingStep("WizardLayout.StepConfiguration"), validator: null },
  { id: "review", label: "Review", component: pendingStep("WizardLayout.StepReview"), validator: null },
  { id: "install", label: "Install", component: pendingStep("WizardLayout.StepInstall"), validator: null },
];

export const SIDEBAR_KEYS: Record<string, string> = {
  welcome: "WizardLayout.StepWelcome",
  modules: "WizardLayout.StepModules",
  infrastructure: "WizardLayout.StepInfrastructure",
  configuration: "WizardLayout.StepConfiguration",
  review: "WizardLayout.StepReview",
  install: "WizardLayout.StepInstall",
};
