const kit: Record<string, string> = {
  "OmkButton.Loading": "بارکردن",
  "OmkSpinner.Loading": "بارکردن…",
  "OmkModal.CloseAriaLabel": "داخستنی پەنجەرەی گفتوگۆ",
  "OmkModal.Close": "داخستن",
  "OmkNotification.CloseAriaLabel": "داخستنی ئاگادارکردنەوە",
};

export default kit;
