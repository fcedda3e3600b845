const kit: Record<string, string> = {
  "OmkButton.Loading": "Läser in",
  "OmkSpinner.Loading": "Läser in…",
  "OmkModal.CloseAriaLabel": "Stäng dialogrutan",
  "OmkModal.Close": "Stäng",
  "OmkNotification.CloseAriaLabel": "Stäng aviseringen",
};

export default kit;
