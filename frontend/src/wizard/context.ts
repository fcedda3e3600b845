import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { WizardApi } from "./useWizardState";

export const WizardContext = createContext<WizardApi | null>(null);

export function useWizard(): WizardApi {
  const api = useContext(WizardContext);
  if (!api) throw new Error("useWizard must be used within a WizardContext.Provider");
  return api;
}
