const kit: Record<string, string> = {
  "OmkButton.Loading": "Carregando",
  "OmkSpinner.Loading": "Carregando…",
  "OmkModal.CloseAriaLabel": "Fechar caixa de diálogo",
  "OmkModal.Close": "Fechar",
  "OmkNotification.CloseAriaLabel": "Fechar notificação",
};

export default kit;
