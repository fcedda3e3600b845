const kit: Record<string, string> = {
  "OmkButton.Loading": "লোড হচ্ছে",
  "OmkSpinner.Loading": "লোড হচ্ছে…",
  "OmkModal.CloseAriaLabel": "ডায়ালগ বন্ধ করুন",
  "OmkModal.Close": "বন্ধ করুন",
  "OmkNotification.CloseAriaLabel": "বিজ্ঞপ্তি বন্ধ করুন",
};

export default kit;
