const kit: Record<string, string> = {
  "OmkButton.Loading": "Учитавање",
  "OmkSpinner.Loading": "Учитавање…",
  "OmkModal.CloseAriaLabel": "Затвори дијалог",
  "OmkModal.Close": "Затвори",
  "OmkNotification.CloseAriaLabel": "Затвори обавештење",
};

export default kit;
