const kit: Record<string, string> = {
  "OmkButton.Loading": "Įkeliama",
  "OmkSpinner.Loading": "Įkeliama…",
  "OmkModal.CloseAriaLabel": "Uždaryti dialogo langą",
  "OmkModal.Close": "Uždaryti",
  "OmkNotification.CloseAriaLabel": "Uždaryti pranešimą",
};

export default kit;
