const kit: Record<string, string> = {
  "OmkButton.Loading": "იტვირთება",
  "OmkSpinner.Loading": "იტვირთება…",
  "OmkModal.CloseAriaLabel": "დიალოგის დახურვა",
  "OmkModal.Close": "დახურვა",
  "OmkNotification.CloseAriaLabel": "შეტყობინების დახურვა",
};

export default kit;
