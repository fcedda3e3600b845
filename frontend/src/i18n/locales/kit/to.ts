const kit: Record<string, string> = {
  "OmkButton.Loading": "ʻOku fakahū",
  "OmkSpinner.Loading": "ʻOku fakahū…",
  "OmkModal.CloseAriaLabel": "Tāpuni ʻa e puha talanoa",
  "OmkModal.Close": "Tāpuni",
  "OmkNotification.CloseAriaLabel": "Tāpuni ʻa e fanongonongo",
};

export default kit;
