const kit: Record<string, string> = {
  "OmkButton.Loading": "Завантаження",
  "OmkSpinner.Loading": "Завантаження…",
  "OmkModal.CloseAriaLabel": "Закрити діалог",
  "OmkModal.Close": "Закрити",
  "OmkNotification.CloseAriaLabel": "Закрити сповіщення",
};

export default kit;
