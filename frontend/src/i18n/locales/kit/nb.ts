const kit: Record<string, string> = {
  "OmkButton.Loading": "Laster inn",
  "OmkSpinner.Loading": "Laster inn …",
  "OmkModal.CloseAriaLabel": "Lukk dialogboksen",
  "OmkModal.Close": "Lukk",
  "OmkNotification.CloseAriaLabel": "Lukk varselet",
};

export default kit;
