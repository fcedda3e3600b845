const kit: Record<string, string> = {
  "OmkButton.Loading": "Chargement",
  "OmkSpinner.Loading": "Chargement…",
  "OmkModal.CloseAriaLabel": "Fermer la boîte de dialogue",
  "OmkModal.Close": "Fermer",
  "OmkNotification.CloseAriaLabel": "Fermer la notification",
};

export default kit;
