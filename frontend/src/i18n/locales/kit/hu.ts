const kit: Record<string, string> = {
  "OmkButton.Loading": "Betöltés",
  "OmkSpinner.Loading": "Betöltés…",
  "OmkModal.CloseAriaLabel": "Párbeszédablak bezárása",
  "OmkModal.Close": "Bezárás",
  "OmkNotification.CloseAriaLabel": "Értesítés bezárása",
};

export default kit;
