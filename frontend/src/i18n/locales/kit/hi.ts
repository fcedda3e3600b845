const kit: Record<string, string> = {
  "OmkButton.Loading": "लोड हो रहा है",
  "OmkSpinner.Loading": "लोड हो रहा है…",
  "OmkModal.CloseAriaLabel": "डायलॉग बंद करें",
  "OmkModal.Close": "बंद करें",
  "OmkNotification.CloseAriaLabel": "सूचना बंद करें",
};

export default kit;
