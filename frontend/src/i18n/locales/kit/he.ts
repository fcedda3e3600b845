const kit: Record<string, string> = {
  "OmkButton.Loading": "בטעינה",
  "OmkSpinner.Loading": "בטעינה…",
  "OmkModal.CloseAriaLabel": "סגירת תיבת הדו-שיח",
  "OmkModal.Close": "סגירה",
  "OmkNotification.CloseAriaLabel": "סגירת ההתראה",
};

export default kit;
