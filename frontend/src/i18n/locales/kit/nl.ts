const kit: Record<string, string> = {
  "OmkButton.Loading": "Laden",
  "OmkSpinner.Loading": "Laden…",
  "OmkModal.CloseAriaLabel": "Dialoogvenster sluiten",
  "OmkModal.Close": "Sluiten",
  "OmkNotification.CloseAriaLabel": "Melding sluiten",
};

export default kit;
