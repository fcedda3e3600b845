const kit: Record<string, string> = {
  "OmkButton.Loading": "Се вчитува",
  "OmkSpinner.Loading": "Се вчитува…",
  "OmkModal.CloseAriaLabel": "Затвори го дијалогот",
  "OmkModal.Close": "Затвори",
  "OmkNotification.CloseAriaLabel": "Затвори го известувањето",
};

export default kit;
