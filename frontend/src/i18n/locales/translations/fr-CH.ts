import fr from "./fr";

// Swiss French: no space before ";", "?" and "!", none inside « »; the Swiss words where they differ.
const swiss = Object.fromEntries(
  Object.entries(fr).map(([key, text]) => [
    key,
    text
      .replace(/\u202f([;?!])/g, "$1")
      .replace(/«\u00a0/g, "«")
      .replace(/\u00a0»/g, "»"),
  ]),
);

const frCH: Record<string, string> = {
  ...swiss,
  "SshCredentials.SshUserHint": "L'utilisateur du système sous lequel le programme d'installation s'annonce sur chaque VM listée ci-dessous.",
  "TelemetryAgreement.Details":
    "La télémétrie ne comprend ni noms d'administrateurs, ni noms d'utilisateur, ni adresses e-mail. Les journaux d'installation et les fichiers de diagnostic ne sont pas collectés automatiquement. La télémétrie sert uniquement à l'amélioration du produit et au support technique. Elle n'est pas utilisée à des fins de marketing, de suivi commercial ou d'activités de réussite client. Les données de télémétrie sont stockées dans une infrastructure gérée par Quorvane, hébergée dans un centre de données européen, et conservées durant une année au plus. L'activation de la télémétrie d'installation est entièrement facultative. Votre choix n'a aucune incidence sur votre capacité à installer ou à utiliser la plateforme Quorvane.",
  "TelemetryAgreement.Intro":
    "Si vous activez la télémétrie d'installation, Quorvane collecte des informations techniques limitées sur votre installation afin d'améliorer la plateforme et de fournir un support technique.",
  "InstallSuccess.ActivationHint": "Pour terminer la configuration, ouvrez le lien d'activation envoyé à {{email}} et choisissez votre mot de passe.",
  "InstallSuccess.SignInHere": "Vous vous annoncerez ici\u00a0: {{link}}",
};

export default frCH;
