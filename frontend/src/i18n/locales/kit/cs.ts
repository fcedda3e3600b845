const kit: Record<string, string> = {
  "OmkButton.Loading": "Načítání",
  "OmkSpinner.Loading": "Načítání…",
  "OmkModal.CloseAriaLabel": "Zavřít dialog",
  "OmkModal.Close": "Zavřít",
  "OmkNotification.CloseAriaLabel": "Zavřít oznámení",
};

export default kit;
