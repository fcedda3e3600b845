const kit: Record<string, string> = {
  "OmkButton.Loading": "Ładowanie",
  "OmkSpinner.Loading": "Ładowanie…",
  "OmkModal.CloseAriaLabel": "Zamknij okno dialogowe",
  "OmkModal.Close": "Zamknij",
  "OmkNotification.CloseAriaLabel": "Zamknij powiadomienie",
};

export default kit;
