const kit: Record<string, string> = {
  "OmkButton.Loading": "正在加载",
  "OmkSpinner.Loading": "正在加载…",
  "OmkModal.CloseAriaLabel": "关闭对话框",
  "OmkModal.Close": "关闭",
  "OmkNotification.CloseAriaLabel": "关闭通知",
};

export default kit;
