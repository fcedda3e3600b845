import type { ComponentType } from "preact";
import type { ErrorMapText, StepData, StepId } from "../model/stepData";

export interface StepViewProps<K extends StepId = StepId> {
  data: StepData[K];
  errors: ErrorMapText;
  onChange: (key: string, value: unknown) => void;
  onImportConfig: (files: File[]) => Promise<void>;
  onAdvance: () => Promise<void>;
  allStepData: StepData;
  installCompleted: boolean;
}

export interface StepRecord {
  id: StepId;
  label: string;
  // Each view takes its own step's slice of the data (the wizard passes `stepData[id]`), which a
  // list of all steps cannot type one by one.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  component: ComponentType<StepViewProps<any>>;
  validator: ((data: StepData) => boolean) | null;
  errorCollector?: (data: StepData) => ErrorMapText;
  preLoadData?: () => Promise<Partial<StepData[StepId]>>;
}

export type BeforeNextHook = () => Promise<boolean>;
