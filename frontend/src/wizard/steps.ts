import { configurationRules } from "../model/configuration";
import { infrastructureErrors } from "../model/infrastructure";
import { ConfigurationStep } from "../steps/configuration/ConfigurationStep";
import { InfrastructureStep } from "../steps/infrastructure/InfrastructureStep";
import { ModulesStep, modulesValidator, preLoadModules } from "../steps/ModulesStep";
import { ReviewStep } from "../steps/ReviewStep";
import { InstallStep } from "../steps/install/InstallStep";
import { WelcomeStep, welcomeErrorCollector, welcomeValidator } from "../steps/WelcomeStep";
import type { StepId } from "../model/stepData";
import type { StepRecord } from "./types";

export const wizardSteps: StepRecord[] = [
  { id: "welcome", label: "Welcome", component: WelcomeStep, validator: welcomeValidator, errorCollector: welcomeErrorCollector },
  { id: "modules", label: "Apps", component: ModulesStep, validator: modulesValidator, preLoadData: preLoadModules },
  {
    id: "infrastructure",
    label: "Infrastructure",
    component: InfrastructureStep,
    validator: (data) => Object.keys(infrastructureErrors(data)).length === 0,
    errorCollector: infrastructureErrors,
  },
  {
    id: "configuration",
    label: "Configuration",
    component: ConfigurationStep,
    validator: (data) => Object.keys(configurationRules(data.configuration)).length === 0,
    errorCollector: (data) => configurationRules(data.configuration),
  },
  { id: "review", label: "Review", component: ReviewStep, validator: null },
  { id: "install", label: "Install", component: InstallStep, validator: null },
];

export const SIDEBAR_KEYS: Record<StepId, string> = {
  welcome: "WizardLayout.StepWelcome",
  modules: "WizardLayout.StepModules",
  infrastructure: "WizardLayout.StepInfrastructure",
  configuration: "WizardLayout.StepConfiguration",
  review: "WizardLayout.StepReview",
  install: "WizardLayout.StepInstall",
};
