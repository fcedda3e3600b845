const kit: Record<string, string> = {
  "OmkButton.Loading": "Caricamento",
  "OmkSpinner.Loading": "Caricamento…",
  "OmkModal.CloseAriaLabel": "Chiudi la finestra di dialogo",
  "OmkModal.Close": "Chiudi",
  "OmkNotification.CloseAriaLabel": "Chiudi la notifica",
};

export default kit;
