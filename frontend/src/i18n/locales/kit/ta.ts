const kit: Record<string, string> = {
  "OmkButton.Loading": "ஏற்றுகிறது",
  "OmkSpinner.Loading": "ஏற்றுகிறது…",
  "OmkModal.CloseAriaLabel": "உரையாடலை மூடு",
  "OmkModal.Close": "மூடு",
  "OmkNotification.CloseAriaLabel": "அறிவிப்பை மூடு",
};

export default kit;
