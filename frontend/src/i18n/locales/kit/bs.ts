const kit: Record<string, string> = {
  "OmkButton.Loading": "Učitavanje",
  "OmkSpinner.Loading": "Učitavanje…",
  "OmkModal.CloseAriaLabel": "Zatvori dijalog",
  "OmkModal.Close": "Zatvori",
  "OmkNotification.CloseAriaLabel": "Zatvori obavještenje",
};

export default kit;
