const kit: Record<string, string> = {
  "OmkButton.Loading": "Memuat",
  "OmkSpinner.Loading": "Memuat…",
  "OmkModal.CloseAriaLabel": "Tutup dialog",
  "OmkModal.Close": "Tutup",
  "OmkNotification.CloseAriaLabel": "Tutup notifikasi",
};

export default kit;
