import es from "./es";

// Mexican Spanish: the Spanish texts with the words used in Mexico where they differ.
const esMX: Record<string, string> = {
  ...es,
  "Wizard.DropOverlay": "Suelta aquí una configuración YAML para importarla",
  "WizardFooter.Back": "Regresar",
  "useWizardState.ImportFailed": "No se pudo importar la configuración",
  "useWizardState.StartupLoadFailed": "No se pudo cargar el estado guardado del instalador: {{message}}. Se continuará como una primera instalación.",
  "WelcomeStep.Title": "Te damos la bienvenida al instalador de Quorvane",
  "WelcomeStep.Subtitle":
    "Este instalador configurará la plataforma Quorvane en tu infraestructura. Consulta la {{installationGuide}} si necesitas ayuda. Antes de comenzar, lee y acepta los términos siguientes.",
  "Validation.TermsNotAccepted": "Debes aceptar los Términos y condiciones",
  "WelcomeStep.Telemetry": "Ayuda a mejorar Quorvane Platform enviando telemetría de instalación opcional. {{learnMore}}",
  "TelemetryAgreement.Intro":
    "Si activas la telemetría de instalación, Quorvane recopila información técnica limitada sobre tu instalación para ayudar a mejorar la plataforma y brindar soporte técnico.",
  "TelemetryAgreement.Details":
    "La telemetría no incluye nombres de administradores, nombres de usuario ni direcciones de correo electrónico. Los registros de instalación y los archivos de diagnóstico no se recopilan automáticamente. La telemetría se usa exclusivamente para mejorar el producto y brindar soporte técnico. No se usa para marketing, seguimiento comercial ni actividades de éxito del cliente. Los datos de telemetría se almacenan en una infraestructura administrada por Quorvane alojada en un centro de datos europeo y se conservan por un máximo de un año. Activar la telemetría de instalación es totalmente opcional. Tu elección no afectará tu capacidad de instalar o usar Quorvane Platform.",
  "ModulesStep.Subtitle": "Elige qué aplicaciones de la plataforma Quorvane quieres instalar. Las aplicaciones obligatorias no se pueden deseleccionar.",
  "ModulesStep.LoadModulesError": "No se pudo cargar la lista de aplicaciones. Reinicia el instalador.",
  "InfrastructureStep.Subtitle":
    "Indica las máquinas virtuales existentes que alojarán el clúster y proporciona una credencial SSH que el instalador pueda usar para acceder a ellas. Kubernetes, los servicios de infraestructura y los productos seleccionados se instalarán en estas máquinas.",
  "SshCredentials.PrivateKeyPathLabel": "Ruta de la llave privada",
  "SshCredentials.PrivateKeyPasswordLabel": "Contraseña de la llave privada",
  "SshCredentials.PrivateKeyPasswordHint": "Déjalo en blanco si el archivo de la llave privada no está cifrado.",
  "WorkerVms.Hint_one":
    "Estas máquinas alojan las aplicaciones seleccionadas y sus cargas de trabajo. Las aplicaciones seleccionadas requieren en total {{cpu}}, {{memory}} de RAM y {{storage}} de almacenamiento. Se necesita al menos {{count}} máquina de trabajo; agrega más para tener más capacidad.",
  "WorkerVms.Hint_many":
    "Estas máquinas alojan las aplicaciones seleccionadas y sus cargas de trabajo. Las aplicaciones seleccionadas requieren en total {{cpu}}, {{memory}} de RAM y {{storage}} de almacenamiento. Se necesitan al menos {{count}} de máquinas de trabajo; agrega más para tener más capacidad.",
  "WorkerVms.Hint_other":
    "Estas máquinas alojan las aplicaciones seleccionadas y sus cargas de trabajo. Las aplicaciones seleccionadas requieren en total {{cpu}}, {{memory}} de RAM y {{storage}} de almacenamiento. Se necesitan al menos {{count}} máquinas de trabajo; agrega más para tener más capacidad.",
  "WorkerVms.AddVm": "Agregar máquina virtual",
  "useInfrastructureStep.VmsUnreachable": "No se pudo acceder a las máquinas virtuales: revisa las direcciones y las credenciales SSH.",
  "useInfrastructureStep.FetchResourcesFailed": "No se pudieron leer los recursos de las máquinas virtuales.",
  "ConfigurationStep.Subtitle":
    "Configura la cuenta de administrador de la plataforma, el dominio de despliegue, el certificado HTTPS y el servidor de correo saliente. Todas las secciones son obligatorias para instalar.",
  "DeploymentDomainCard.DomainHint": "Nombre DNS base de este despliegue. No incluyas https://, rutas ni comodines.",
  "DeploymentDomainCard.NoticeEmailHint": "Se usa para el registro de la cuenta del certificado, los avisos de vencimiento y las notificaciones de problemas.",
  "AdminAccountCard.LastNameLabel": "Apellido",
  "ServerValidation.DomainScheme": "Quita el prefijo del protocolo (p. ej., https://)",
  "ServerValidation.DomainPath": "Ingresa solo el dominio, sin ruta",
  "ServerValidation.DomainPort": "Quita el número de puerto",
  "ServerValidation.DomainNonAscii": "Usa la forma punycode (xn--…) para los dominios internacionales",
  "ServerValidation.DomainIsIp": "Ingresa un nombre de dominio, no una dirección IP",
  "ServerValidation.DomainSyntax": "Dominio no válido: revisa si hay partes vacías, guiones sueltos o una parte de más de 63 caracteres",
  "ServerValidation.DomainNotFqdn": "Ingresa un dominio completo (p. ej., example.com)",
  "CertificateMethodCard.AutomaticDnsHint":
    "La mejor opción si pueden necesitarse subdominios específicos de cada inquilino. Crea y renueva un certificado mediante tu proveedor de DNS.",
  "CertificateMethodCard.AutomaticHttpHint":
    "Funciona si el tráfico HTTP público del dominio ya llega a este despliegue. No cubre los subdominios de inquilinos.",
  "CertificateMethodCard.ManualLabel": "Cargar un certificado existente",
  "CertificateMethodCard.ManualHint": "Usa un certificado y una llave privada existentes. La renovación se administra fuera del instalador.",
  "DnsProviderCard.CloudflareApiTokenPlaceholder": "Pega el token de API de Cloudflare",
  "DnsProviderCard.AccessKeyIdLabel": "ID de llave de acceso",
  "DnsProviderCard.SecretAccessKeyLabel": "Llave de acceso secreta",
  "DnsProviderCard.SecretAccessKeyPlaceholder": "Pega la llave de acceso secreta de AWS",
  "DnsProviderCard.DigitaloceanApiTokenPlaceholder": "Pega el token de API de DigitalOcean",
  "DnsProviderCard.HetznerApiTokenPlaceholder": "Pega el token de API de Hetzner DNS",
  "DnsProviderCard.TsigKeyNameLabel": "Nombre de la llave TSIG",
  "DnsProviderCard.TsigSecretPlaceholder": "Pega el secreto TSIG codificado en base64",
  "PublicDomainCheckCard.Intro":
    "Para verificar tu certificado SSL, asegúrate de que tu dominio público apunte a este servidor y de que HTTP (puerto 80) sea accesible públicamente. Después, haz clic en «Validar» para revisar la configuración.",
  "UploadCertificateCard.Title": "Cargar certificado",
  "UploadCertificateCard.Intro":
    "Los certificados manuales no se renuevan automáticamente. Asegúrate de que el certificado cubra todas las direcciones que usan las aplicaciones seleccionadas y usa la cadena completa cuando esté disponible.",
  "UploadCertificateCard.KeyFileLabel": "Archivo de la llave privada",
  "ReviewStep.Subtitle":
    "Verifica tu configuración antes de continuar. Asegúrate de que el clúster tenga recursos suficientes para las aplicaciones seleccionadas.",
  "ServiceStatusRows.CertificateMethodUploaded": "Certificado cargado",
  "InstallStep.AdminEmailFallback": "la dirección de correo de administrador que indicaste",
  "PhaseError.TroubleshootingHint": "Consulta la {{link}} para saber cómo recopilar los registros.",
  "InstallSuccess.ActivationHint": "Para terminar la configuración, abre el enlace de activación enviado a {{email}} y establece tu contraseña.",
  "InstallSuccess.SignInHere": "Iniciarás sesión aquí: {{link}}",
};

export default esMX;
