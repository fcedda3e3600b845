const kit: Record<string, string> = {
  "OmkButton.Loading": "A carregar",
  "OmkSpinner.Loading": "A carregar…",
  "OmkModal.CloseAriaLabel": "Fechar caixa de diálogo",
  "OmkModal.Close": "Fechar",
  "OmkNotification.CloseAriaLabel": "Fechar notificação",
};

export default kit;
