const kit: Record<string, string> = {
  "OmkButton.Loading": "ဖွင့်နေသည်",
  "OmkSpinner.Loading": "ဖွင့်နေသည်…",
  "OmkModal.CloseAriaLabel": "ဒိုင်ယာလော့ခ်ကို ပိတ်ရန်",
  "OmkModal.Close": "ပိတ်ရန်",
  "OmkNotification.CloseAriaLabel": "အကြောင်းကြားချက်ကို ပိတ်ရန်",
};

export default kit;
