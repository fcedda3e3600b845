const kit: Record<string, string> = {
  "OmkButton.Loading": "Загрузка",
  "OmkSpinner.Loading": "Загрузка…",
  "OmkModal.CloseAriaLabel": "Закрыть диалоговое окно",
  "OmkModal.Close": "Закрыть",
  "OmkNotification.CloseAriaLabel": "Закрыть уведомление",
};

export default kit;
