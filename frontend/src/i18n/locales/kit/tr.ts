const kit: Record<string, string> = {
  "OmkButton.Loading": "Yükleniyor",
  "OmkSpinner.Loading": "Yükleniyor…",
  "OmkModal.CloseAriaLabel": "İletişim kutusunu kapat",
  "OmkModal.Close": "Kapat",
  "OmkNotification.CloseAriaLabel": "Bildirimi kapat",
};

export default kit;
