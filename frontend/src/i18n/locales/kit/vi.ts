const kit: Record<string, string> = {
  "OmkButton.Loading": "Đang tải",
  "OmkSpinner.Loading": "Đang tải…",
  "OmkModal.CloseAriaLabel": "Đóng hộp thoại",
  "OmkModal.Close": "Đóng",
  "OmkNotification.CloseAriaLabel": "Đóng thông báo",
};

export default kit;
