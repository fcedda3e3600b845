const kit: Record<string, string> = {
  "OmkButton.Loading": "Se încarcă",
  "OmkSpinner.Loading": "Se încarcă…",
  "OmkModal.CloseAriaLabel": "Închideți dialogul",
  "OmkModal.Close": "Închideți",
  "OmkNotification.CloseAriaLabel": "Închideți notificarea",
};

export default kit;
