// English texts of the application (namespace `translations`), compiled into the bundle.
const en: Record<string, string> = {
  "Common.Cores_one": "{{count}} core",
  "Common.Cores_other": "{{count}} cores",

  "LanguageSelect.AriaLabel": "Language",
  "FilePathField.Browse": "Browse",
  "UpdateNotification.NewVersion": "New installer version {{version}} available",
  "UpdateNotification.Download": "Download",

  "Wizard.DropOverlay": "Drop YAML config to import",
  "Wizard.InvalidFilesError": "Only YAML files (.yaml, .yml) are accepted",
  "WizardLayout.StepsAriaLabel": "Installation steps",
  "WizardLayout.StepWelcome": "Welcome",
  "WizardLayout.StepModules": "Apps",
  "WizardLayout.StepInfrastructure": "Infrastructure",
  "WizardLayout.StepConfiguration": "Configuration",
  "WizardLayout.StepReview": "Review",
  "WizardLayout.StepInstall": "Install",
  "WizardLayout.ProductName": "Quorvane Installer",
  "WizardFooter.Back": "Back",
  "WizardFooter.Next": "Next",
  "WizardFooter.DownloadConfig": "Download Config",
  "WizardFooter.Install": "Install",
  "useWizardState.ImportSuccess": "Config imported successfully",
  "useWizardState.ImportFailed": "Failed to import config",
  "useWizardState.StartupLoadFailed": "Could not load the installer's saved state: {{message}}. Continuing as a first installation.",

  "Validation.TermsNotAccepted": "You need to accept Terms & Conditions",
  "Validation.Required": "Required",
  "Validation.FieldRequired": "Field is required",
  "Validation.EmailIncorrect": "Email is incorrect",
  "Validation.VmsNotConnected": "All VMs must pass the connectivity check",
  "Validation.InsufficientResources": "Insufficient resources for the selected modules",

  "WelcomeStep.Title": "Welcome to the Quorvane Installer",
  "WelcomeStep.Subtitle":
    "This installer will set up the Quorvane platform on your infrastructure. Read the {{installationGuide}} if you need any help. Before we begin, please review and accept the terms below.",
  "WelcomeStep.InstallationGuide": "Installation guide",
  "WelcomeStep.TermsAccept": "I accept the {{terms}} and acknowledge the {{privacy}}.",
  "WelcomeStep.TermsLink": "Terms & Conditions",
  "WelcomeStep.PrivacyLink": "Privacy Notice",
  "WelcomeStep.Telemetry": "Help improve Quorvane Platform by sending optional installation telemetry. {{learnMore}}",
  "WelcomeStep.TelemetryLearnMore": "Learn more",

  "TelemetryAgreement.Title": "Telemetry privacy notice",
  "TelemetryAgreement.Intro":
    "If you enable installation telemetry, Quorvane collects limited technical information about your installation to help improve the platform and to provide technical support.",
  "TelemetryAgreement.IncludesHeading": "The telemetry includes:",
  "TelemetryAgreement.ItemInstallAttempts":
    "Installation and update attempts, including the installation mode (for example, new installation, adding modules, or upgrading modules), the installation outcome (success or failure), associated error codes, and the time spent on each installation step",
  "TelemetryAgreement.ItemModules": "The selected Quorvane Platform modules and their versions",
  "TelemetryAgreement.ItemDeploymentConfig":
    "The selected deployment configuration, including the deployment option (existing virtual machines or cloud provider), SSL configuration and provider, and the deployment domain configured for the installation",
  "TelemetryAgreement.ItemDeploymentSize": "The selected deployment size, including the number of virtual machines and Kubernetes cluster size",
  "TelemetryAgreement.ItemEnvironment":
    "Technical environment information, including the Installer version, Kubernetes version, and the versions of supporting installation tools (Helm, Ansible, and Terraform)",
  "TelemetryAgreement.ItemDeploymentId": "A unique deployment identifier",
  "TelemetryAgreement.Details":
    "The telemetry does not include administrator names, usernames or email addresses. Installation logs and diagnostic files are not collected automatically. Telemetry is used solely for product improvement and technical support. It is not used for marketing, commercial follow-up or customer success activities. Telemetry data is stored within Quorvane-managed infrastructure hosted in a European data centre and is retained for up to one year. Enabling installation telemetry is entirely optional. Your choice will not affect your ability to install or use Quorvane Platform.",

  "ModulesStep.Title": "Select Apps",
  "ModulesStep.Subtitle": "Choose which Quorvane platform apps to install. Required apps cannot be deselected.",
  "ModulesStep.ImportConfig": "Import Config",
  "ModulesStep.LoadModulesError": "Could not load the list of apps. Please restart the installer.",
  "ModulesStep.SelectAll": "Select all apps",
  "ModuleCard.Required": "Required",
  "ModuleCard.AlreadyInstalled": "Already installed",
  "ModuleCard.RequiredFor": "Required for {{modules}}",

  "ModulesSummary.Title": "Summary",
  "ModulesSummary.AppsSelected_one": "{{count}} app selected",
  "ModulesSummary.AppsSelected_other": "{{count}} apps selected",
  "ModulesSummary.ModuleResources": "{{count}} CPU, {{memory}}, {{storage}}",
  "ModulesSummary.ResourcesNeeded": "Resources needed",
  "ModulesSummary.ResourcesNeededAvailable": "Resources needed/available",
  "ModulesSummary.Cpu": "CPU",
  "ModulesSummary.Ram": "RAM",
  "ModulesSummary.Storage": "Storage",
  "ConfigSection.Domain": "Domain",
  "ConfigSection.Admin": "Admin",
  "ConfigSection.SmtpServer": "SMTP server",
  "VmNodesSection.ControlPlaneConnected_one": "{{count}} Control Plane node connected",
  "VmNodesSection.ControlPlaneConnected_other": "{{count}} Control Plane nodes connected",
  "VmNodesSection.WorkerConnected_one": "{{count}} Worker node connected",
  "VmNodesSection.WorkerConnected_other": "{{count}} Worker nodes connected",
  "ResourceStatusRow.SufficientResources": "Sufficient resources",
  "ResourceStatusRow.InsufficientResources": "Insufficient resources",
};

export default en;
