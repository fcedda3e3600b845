const kit: Record<string, string> = {
  "OmkButton.Loading": "Жүктелуде",
  "OmkSpinner.Loading": "Жүктелуде…",
  "OmkModal.CloseAriaLabel": "Диалогты жабу",
  "OmkModal.Close": "Жабу",
  "OmkNotification.CloseAriaLabel": "Хабарландыруды жабу",
};

export default kit;
