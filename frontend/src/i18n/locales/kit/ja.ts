const kit: Record<string, string> = {
  "OmkButton.Loading": "読み込み中",
  "OmkSpinner.Loading": "読み込み中…",
  "OmkModal.CloseAriaLabel": "ダイアログを閉じる",
  "OmkModal.Close": "閉じる",
  "OmkNotification.CloseAriaLabel": "通知を閉じる",
};

export default kit;
