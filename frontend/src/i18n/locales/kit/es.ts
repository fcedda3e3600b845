const kit: Record<string, string> = {
  "OmkButton.Loading": "Cargando",
  "OmkSpinner.Loading": "Cargando…",
  "OmkModal.CloseAriaLabel": "Cerrar el cuadro de diálogo",
  "OmkModal.Close": "Cerrar",
  "OmkNotification.CloseAriaLabel": "Cerrar la notificación",
};

export default kit;
