const kit: Record<string, string> = {
  "OmkButton.Loading": "Ladataan",
  "OmkSpinner.Loading": "Ladataan…",
  "OmkModal.CloseAriaLabel": "Sulje valintaikkuna",
  "OmkModal.Close": "Sulje",
  "OmkNotification.CloseAriaLabel": "Sulje ilmoitus",
};

export default kit;
