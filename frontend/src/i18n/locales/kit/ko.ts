const kit: Record<string, string> = {
  "OmkButton.Loading": "로드 중",
  "OmkSpinner.Loading": "로드 중…",
  "OmkModal.CloseAriaLabel": "대화 상자 닫기",
  "OmkModal.Close": "닫기",
  "OmkNotification.CloseAriaLabel": "알림 닫기",
};

export default kit;
