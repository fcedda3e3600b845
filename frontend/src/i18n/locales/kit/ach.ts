const kit: Record<string, string> = {
  "OmkButton.Loading": "Tye ka cano",
  "OmkSpinner.Loading": "Tye ka cano…",
  "OmkModal.CloseAriaLabel": "Lor dirica me lok",
  "OmkModal.Close": "Lor",
  "OmkNotification.CloseAriaLabel": "Lor ngec",
};

export default kit;
