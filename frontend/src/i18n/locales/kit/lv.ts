const kit: Record<string, string> = {
  "OmkButton.Loading": "Ielādē",
  "OmkSpinner.Loading": "Ielādē…",
  "OmkModal.CloseAriaLabel": "Aizvērt dialoglodziņu",
  "OmkModal.Close": "Aizvērt",
  "OmkNotification.CloseAriaLabel": "Aizvērt paziņojumu",
};

export default kit;
