const kit: Record<string, string> = {
  "OmkButton.Loading": "Բեռնվում է",
  "OmkSpinner.Loading": "Բեռնվում է…",
  "OmkModal.CloseAriaLabel": "Փակել երկխոսության պատուհանը",
  "OmkModal.Close": "Փակել",
  "OmkNotification.CloseAriaLabel": "Փակել ծանուցումը",
};

export default kit;
