const kit: Record<string, string> = {
  "OmkButton.Loading": "Indlæser",
  "OmkSpinner.Loading": "Indlæser…",
  "OmkModal.CloseAriaLabel": "Luk dialogboks",
  "OmkModal.Close": "Luk",
  "OmkNotification.CloseAriaLabel": "Luk meddelelse",
};

export default kit;
