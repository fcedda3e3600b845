const kit: Record<string, string> = {
  "OmkButton.Loading": "載入中",
  "OmkSpinner.Loading": "載入中…",
  "OmkModal.CloseAriaLabel": "關閉對話方塊",
  "OmkModal.Close": "關閉",
  "OmkNotification.CloseAriaLabel": "關閉通知",
};

export default kit;
