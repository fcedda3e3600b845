const kit: Record<string, string> = {
  "OmkButton.Loading": "Po ngarkohet",
  "OmkSpinner.Loading": "Po ngarkohet…",
  "OmkModal.CloseAriaLabel": "Mbyll dritaren e dialogut",
  "OmkModal.Close": "Mbyll",
  "OmkNotification.CloseAriaLabel": "Mbyll njoftimin",
};

export default kit;
