const kit: Record<string, string> = {
  "OmkButton.Loading": "Зареждане",
  "OmkSpinner.Loading": "Зареждане…",
  "OmkModal.CloseAriaLabel": "Затваряне на диалоговия прозорец",
  "OmkModal.Close": "Затваряне",
  "OmkNotification.CloseAriaLabel": "Затваряне на известието",
};

export default kit;
