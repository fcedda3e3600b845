const kit: Record<string, string> = {
  "OmkButton.Loading": "Yuklanmoqda",
  "OmkSpinner.Loading": "Yuklanmoqda…",
  "OmkModal.CloseAriaLabel": "Muloqot oynasini yopish",
  "OmkModal.Close": "Yopish",
  "OmkNotification.CloseAriaLabel": "Bildirishnomani yopish",
};

export default kit;
