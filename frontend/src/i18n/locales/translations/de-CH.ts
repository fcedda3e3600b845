import de from "./de";

// Swiss Standard German: the German texts with ss for ß, and the Swiss words where they differ.
const swiss = Object.fromEntries(Object.entries(de).map(([key, text]) => [key, text.replaceAll("ß", "ss")]));

const deCH: Record<string, string> = {
  ...swiss,
  "useWizardState.StartupLoadFailed":
    "Der gespeicherte Zustand des Installers konnte nicht geladen werden: {{message}}. Die Installation wird als Erstinstallation weitergeführt.",
  "SshCredentials.PrivateKeyPasswordHint": "Leer lassen, falls die Datei des privaten Schlüssels nicht verschlüsselt ist.",
  "SmtpCard.FromLabel": "Absender-E-Mail-Adresse",
  "SmtpCard.Hint": "Die Plattform verwendet diesen Server für Benachrichtigungen, das Zurücksetzen von Passwörtern und Einladungen.",
  "WorkerVms.Hint_one":
    "Diese Maschinen beherbergen die ausgewählten Apps und ihre Workloads. Die ausgewählten Apps benötigen insgesamt {{cpu}}, {{memory}} RAM und {{storage}} Speicher. Mindestens {{count}} Worker-Maschine ist erforderlich; für mehr Kapazität fügen Sie allfällige weitere hinzu.",
  "WorkerVms.Hint_other":
    "Diese Maschinen beherbergen die ausgewählten Apps und ihre Workloads. Die ausgewählten Apps benötigen insgesamt {{cpu}}, {{memory}} RAM und {{storage}} Speicher. Mindestens {{count}} Worker-Maschinen sind erforderlich; für mehr Kapazität fügen Sie allfällige weitere hinzu.",
  "InstallStep.ProgressMeta": "Schritt {{position}} von {{total}} · {{elapsed}} verstrichen",
  "InstallStep.ProgressMetaWithRemaining": "Schritt {{position}} von {{total}} · {{elapsed}} verstrichen · noch ca. {{remaining}}",
  "TelemetryAgreement.Details":
    "Die Telemetrie enthält keine Administratornamen, Benutzernamen oder E-Mail-Adressen. Installationsprotokolle und Diagnosedateien werden nicht automatisch erfasst. Die Telemetrie dient ausschliesslich der Produktverbesserung und dem technischen Support. Sie wird nicht für Marketing, kommerzielle Nachverfolgung oder Customer-Success-Aktivitäten verwendet. Die Telemetriedaten werden in einer von Quorvane verwalteten Infrastruktur in einem europäischen Rechenzentrum gespeichert und während höchstens eines Jahres aufbewahrt. Die Aktivierung der Installationstelemetrie ist völlig freiwillig. Ihr Entscheid hat keinen Einfluss darauf, ob Sie die Quorvane-Plattform installieren oder nutzen können.",
  "PhaseError.TroubleshootingHint": "Wie Sie Protokolle sammeln, erfahren Sie im {{link}}.",
  "PhaseError.TroubleshootingGuide": "Leitfaden zur Fehlerbehebung",
};

export default deCH;
