const kit: Record<string, string> = {
  "OmkButton.Loading": "Wird geladen",
  "OmkSpinner.Loading": "Wird geladen…",
  "OmkModal.CloseAriaLabel": "Dialog schließen",
  "OmkModal.Close": "Schließen",
  "OmkNotification.CloseAriaLabel": "Benachrichtigung schließen",
};

export default kit;
