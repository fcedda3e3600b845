import { useTranslation } from "../kit/locale";
import { PageHeader } from "./PageHeader";

/** Stand-in view for a step whose page is not part of this build yet. */
export function pendingStep(titleKey: string) {
  return function PendingStep() {
    const { t } = useTranslation();
    return (
      <div class="qv-step">
        <PageHeader title={t(titleKey)} />
      </div>
    );
  };
}
