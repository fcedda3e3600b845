import en from "../../en/translations";

// British English: the English texts in British spelling, with sentence-case titles and the
// British wording where it differs.
const enGB: Record<string, string> = {
  ...en,
  "Wizard.DropOverlay": "Drop a YAML configuration file here to import it",
  "WizardFooter.DownloadConfig": "Download configuration",
  "useWizardState.ImportSuccess": "Configuration imported successfully",
  "useWizardState.ImportFailed": "Failed to import configuration",
  "useWizardState.StartupLoadFailed": "Could not load the installer's saved state: {{message}}. Carrying on as a first installation.",
  "Validation.TermsNotAccepted": "You need to accept the Terms and Conditions",
  "WelcomeStep.TermsLink": "Terms and Conditions",
  "ModulesStep.Title": "Select apps",
  "ModulesStep.ImportConfig": "Import configuration",
  "SshCredentials.Title": "SSH credentials",
  "ControlPlaneVms.Title": "Control plane virtual machines",
  "ControlPlaneVms.Hint_one":
    "{{count}} machine is required to run the Kubernetes control plane and orchestrate the cluster. Minimum requirements for each machine: 2 cores, 4 GB RAM and 4 GB storage.",
  "ControlPlaneVms.Hint_other":
    "{{count}} machines are required to run the Kubernetes control plane and orchestrate the cluster. Minimum requirements for each machine: 2 cores, 4 GB RAM and 4 GB storage.",
  "WorkerVms.Title": "Worker virtual machines",
  "WorkerVms.Hint_one":
    "These machines host the selected apps and their workloads. The selected apps require {{cpu}}, {{memory}} RAM and {{storage}} storage in total. At least {{count}} worker machine is required; add more for capacity.",
  "WorkerVms.Hint_other":
    "These machines host the selected apps and their workloads. The selected apps require {{cpu}}, {{memory}} RAM and {{storage}} storage in total. At least {{count}} worker machines are required; add more for capacity.",
  "VmNodesSection.ControlPlaneConnected_one": "{{count}} control plane node connected",
  "VmNodesSection.ControlPlaneConnected_other": "{{count}} control plane nodes connected",
  "VmNodesSection.WorkerConnected_one": "{{count}} worker node connected",
  "VmNodesSection.WorkerConnected_other": "{{count}} worker nodes connected",
  "ConfigurationStep.Subtitle":
    "Configure the platform admin account, deployment domain, HTTPS certificate and outgoing email server. All sections are required to install.",
  "SmtpCard.Title": "Outgoing email (SMTP)",
  "SmtpCard.Hint": "The platform uses this server to send notifications, password resets and invitations.",
  "DeploymentDomainCard.DomainHint": "Base DNS name for this deployment. Do not include https://, paths or wildcards.",
  "DeploymentDomainCard.NoticeEmailHint": "Used for certificate account registration, expiry notices and issue notifications.",
  "ServerValidation.DomainSyntax": "Invalid domain – check for empty parts, stray hyphens or a part longer than 63 characters",
  "ServerValidation.DomainNotFqdn": "Enter a fully qualified domain (e.g. example.com)",
  "useInfrastructureStep.VmsUnreachable": "Could not reach the VMs – check the addresses and SSH credentials.",
  "ReviewStep.Title": "Review and install",
  "ReviewStep.SelectedApps": "Selected apps",
  "SelectedAppsTable.RequiredStorage": "Req. storage",
  "SelectedAppsTable.TotalRequired": "Total required",
  "VmConnectionRows.ControlPlaneConnected_one": "{{count}} control plane node connected",
  "VmConnectionRows.ControlPlaneConnected_other": "{{count}} control plane nodes connected",
  "VmConnectionRows.ControlPlaneNoneConnected": "No control plane nodes connected",
  "VmConnectionRows.WorkerConnected_one": "{{count}} worker node connected",
  "VmConnectionRows.WorkerConnected_other": "{{count}} worker nodes connected",
  "VmConnectionRows.WorkerNoneConnected": "No worker nodes connected",
  "ServiceStatusRows.SslCertificate": "SSL certificate",
};

export default enGB;
