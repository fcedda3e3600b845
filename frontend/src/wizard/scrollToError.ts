/** Scrolls the step's first shown error into view and moves the focus to its field, if any. */
export function scrollToFirstError() {
  const container = document.querySelector(".qv-step-container");
  const first = container?.querySelector<HTMLElement>(".omk-field--error, .omk-alert--error, [role='alert']");
  if (!first) return;
  first.scrollIntoView({ block: "center" });
  const input = first.matches("input") ? (first as HTMLInputElement) : first.querySelector<HTMLInputElement>("input[aria-invalid='true']");
  input?.focus({ preventScroll: true });
}
