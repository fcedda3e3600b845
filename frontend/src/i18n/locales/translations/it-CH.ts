import it from "./it";

// Swiss Italian: "p.es." for "ad es.", "e-mail" for "email", and the Swiss words where they differ.
const swiss = Object.fromEntries(
  Object.entries(it).map(([key, text]) => [
    key,
    text
      .replaceAll("ad es.", "p.es.")
      .replace(/(?<!\{\{)\bemail\b(?!\}\})/g, "e-mail")
      .replace(/\bEmail\b/g, "E-mail"),
  ]),
);

const itCH: Record<string, string> = {
  ...swiss,
  "SshCredentials.SshUserHint": "L'utente del sistema operativo con cui il programma di installazione si annuncia su ogni VM elencata di seguito.",
  "TelemetryAgreement.Details":
    "La telemetria non comprende nomi di amministratori, nomi utente o indirizzi e-mail. I log di installazione e i file diagnostici non vengono raccolti automaticamente. La telemetria è utilizzata esclusivamente per il miglioramento del prodotto e il supporto tecnico. Non è utilizzata per marketing, attività commerciali di follow-up o di customer success. I dati di telemetria sono archiviati in un'infrastruttura gestita da Quorvane, ospitata in un centro dati europeo, e conservati al massimo per un anno. L'attivazione della telemetria di installazione è del tutto facoltativa. La tua scelta non influisce sulla possibilità di installare o utilizzare Quorvane Platform.",
  "InstallSuccess.SignInHere": "Ti annuncerai qui: {{link}}",
};

export default itCH;
