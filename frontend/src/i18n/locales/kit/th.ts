const kit: Record<string, string> = {
  "OmkButton.Loading": "กำลังโหลด",
  "OmkSpinner.Loading": "กำลังโหลด…",
  "OmkModal.CloseAriaLabel": "ปิดกล่องโต้ตอบ",
  "OmkModal.Close": "ปิด",
  "OmkNotification.CloseAriaLabel": "ปิดการแจ้งเตือน",
};

export default kit;
