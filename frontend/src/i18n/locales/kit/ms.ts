const kit: Record<string, string> = {
  "OmkButton.Loading": "Memuatkan",
  "OmkSpinner.Loading": "Memuatkan…",
  "OmkModal.CloseAriaLabel": "Tutup dialog",
  "OmkModal.Close": "Tutup",
  "OmkNotification.CloseAriaLabel": "Tutup pemberitahuan",
};

export default kit;
