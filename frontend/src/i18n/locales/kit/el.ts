const kit: Record<string, string> = {
  "OmkButton.Loading": "Φόρτωση",
  "OmkSpinner.Loading": "Φόρτωση…",
  "OmkModal.CloseAriaLabel": "Κλείσιμο παραθύρου διαλόγου",
  "OmkModal.Close": "Κλείσιμο",
  "OmkNotification.CloseAriaLabel": "Κλείσιμο ειδοποίησης",
};

export default kit;
