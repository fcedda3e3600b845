const kit: Record<string, string> = {
  "OmkButton.Loading": "جارٍ التحميل",
  "OmkSpinner.Loading": "جارٍ التحميل…",
  "OmkModal.CloseAriaLabel": "إغلاق مربع الحوار",
  "OmkModal.Close": "إغلاق",
  "OmkNotification.CloseAriaLabel": "إغلاق الإشعار",
};

export default kit;
