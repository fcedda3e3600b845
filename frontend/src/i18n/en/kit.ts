// English texts of the component kit (namespace `kit`).
const kit: Record<string, string> = {
  "OmkButton.Loading": "Loading",
  "OmkSpinner.Loading": "Loading…",
  "OmkModal.CloseAriaLabel": "Close dialog",
  "OmkModal.Close": "Close",
  "OmkNotification.CloseAriaLabel": "Close notification",
};

export default kit;
