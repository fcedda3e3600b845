const kit: Record<string, string> = {
  "OmkButton.Loading": "O loʻo uta",
  "OmkSpinner.Loading": "O loʻo uta…",
  "OmkModal.CloseAriaLabel": "Tapuni le pusa talanoa",
  "OmkModal.Close": "Tapuni",
  "OmkNotification.CloseAriaLabel": "Tapuni le faʻasilasilaga",
};

export default kit;
