// Every language chunk against the English texts: the same keys (plural keys by the language's
// own plural categories), the same placeholders, and translated rather than copied.
// While working on some languages only, filter by name: vitest run translations -t "^(de|ja) ".
import { describe, expect, it } from "vitest";
import enKit from "../../src/i18n/en/kit";
import enTranslations from "../../src/i18n/en/translations";
import { SUPPORTED_LOCALES } from "../../src/i18n/locales";
import { createLocaleService, createTranslations } from "../../src/i18n/translations";

type Texts = Record<string, string>;
const translationChunks = import.meta.glob<{ default: Texts }>("../../src/i18n/locales/translations/*.ts", { eager: true });
const kitChunks = import.meta.glob<{ default: Texts }>("../../src/i18n/locales/kit/*.ts", { eager: true });

const NAMESPACES = [
  { name: "translations", english: enTranslations, chunks: translationChunks },
  { name: "kit", english: enKit, chunks: kitChunks },
] as const;

/** The texts of one language in one namespace, or undefined when it has no chunk. */
function chunk(namespace: (typeof NAMESPACES)[number], code: string): Texts | undefined {
  return namespace.chunks[`../../src/i18n/locales/${namespace.name}/${code}.ts`]?.default;
}

const LANGUAGES = SUPPORTED_LOCALES.filter((code) => code !== "en");

// Texts that are names, codes or units and so may read as in English in any language.
const NAMES_AND_CODES = new Set(["WizardLayout.ProductName", "ModulesSummary.Cpu", "ModulesSummary.Ram", "ModulesSummary.ModuleResources"]);

// Words a language writes as English does (loanwords, shared words), per language and key.
const GERMAN_SAME = [
  "WizardLayout.StepModules",
  "ConfigSection.Domain",
  "ServiceStatusRows.Domain",
  "SmtpCard.PortLabel",
  "SmtpCard.OptionalPlaceholder",
  "SshCredentials.PrivateKeyPasswordPlaceholder",
  "SelectedAppsTable.Version",
  "DnsProviderCard.RegionLabel",
  "DnsProviderCard.NameserverLabel",
];
const FRENCH_SAME = [
  "WizardLayout.StepInfrastructure",
  "WizardLayout.StepConfiguration",
  "InfrastructureStep.Title",
  "ConfigurationStep.Title",
  "ReviewStep.Configuration",
  "SmtpCard.PortLabel",
  "SelectedAppsTable.Module",
  "SelectedAppsTable.Version",
];
const ITALIAN_SAME = ["Common.Cores", "ReviewStep.AppsCount", "AdminAccountCard.EmailLabel"];
const DANISH_SAME = ["WizardLayout.StepModules", "SmtpCard.PortLabel", "ReviewStep.AppsCount", "SelectedAppsTable.Version"];
const SAME_AS_ENGLISH: Partial<Record<string, string[]>> = {
  ach: ["ConfigSection.Domain", "ServiceStatusRows.Domain", "SmtpCard.PortLabel", "SelectedAppsTable.Module", "AdminAccountCard.EmailLabel"],
  bs: [
    "SmtpCard.PortLabel",
    "SshCredentials.SshPortLabel",
    "ConfigSection.SmtpServer",
    "SmtpCard.HostLabel",
    "ServiceStatusRows.SmtpHost",
    "DnsProviderCard.ApiTokenLabel",
  ],
  cs: ["SmtpCard.PortLabel"],
  da: DANISH_SAME,
  de: GERMAN_SAME,
  "de-CH": GERMAN_SAME,
  fr: FRENCH_SAME,
  "fr-CH": FRENCH_SAME,
  hr: ["DnsProviderCard.ApiTokenLabel"],
  hu: ["SmtpCard.PortLabel"],
  id: ["SmtpCard.PortLabel", "ConfigSection.Domain", "ServiceStatusRows.Domain"],
  it: ITALIAN_SAME,
  "it-CH": ITALIAN_SAME,
  ms: ["ConfigSection.Domain", "ServiceStatusRows.Domain", "SmtpCard.PortLabel"],
  nb: ["SmtpCard.PortLabel", "DnsProviderCard.RegionLabel", "ReviewStep.AppsCount"],
  nl: ["WizardLayout.StepModules", "ReviewStep.AppsCount", "SelectedAppsTable.Module"],
  pl: ["SmtpCard.PortLabel", "DnsProviderCard.RegionLabel"],
  ro: ["SmtpCard.PortLabel"],
  sm: ["ConfigSection.Domain", "ServiceStatusRows.Domain"],
  sv: ["SmtpCard.PortLabel", "DnsProviderCard.RegionLabel", "ReviewStep.AppsCount", "SelectedAppsTable.Version"],
  to: ["ConfigSection.Domain", "ServiceStatusRows.Domain"],
  uz: ["SmtpCard.PortLabel"],
};

// A language without plural rules of its own in the platform (Acholi, Samoan) gets the rules of
// the default locale; its chunks carry the two English forms.
function pluralRules(code: string): Intl.PluralRules {
  return new Intl.PluralRules(Intl.PluralRules.supportedLocalesOf([code]).length > 0 ? code : "en");
}

/** The plural categories that select exactly one whole number (Arabic's zero, one and two, say). */
function singleNumberCategories(code: string): Set<string> {
  const rules = pluralRules(code);
  const hits = new Map<string, number>();
  for (let n = 0; n <= 1000; n++) {
    const c = rules.select(n);
    hits.set(c, (hits.get(c) ?? 0) + 1);
  }
  return new Set([...hits].filter(([, count]) => count === 1).map(([c]) => c));
}

const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;

/** English keys grouped by base key; a plural base lists the English key that carries its placeholders. */
function englishBases(english: Texts): Map<string, { plural: boolean; source: string }> {
  const bases = new Map<string, { plural: boolean; source: string }>();
  for (const key of Object.keys(english)) {
    const base = key.replace(PLURAL_SUFFIX, "");
    if (base !== key && `${base}_other` in english) bases.set(base, { plural: true, source: `${base}_other` });
    else bases.set(key, { plural: false, source: key });
  }
  return bases;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{([^}]*)\}\}/g)].map((m) => m[1]).sort();

describe.each(LANGUAGES)("%s", (code) => {
  const categories = pluralRules(code).resolvedOptions().pluralCategories;

  describe.each(NAMESPACES)("$name", (namespace) => {
    const { name, english } = namespace;
    const texts = chunk(namespace, code);
    const bases = englishBases(english);

    it("exists and holds one non-empty text per English key, plurals by the language's own categories", () => {
      expect(texts, `${name}/${code}.ts`).toBeDefined();
      const expected: string[] = [];
      for (const [base, { plural }] of bases) {
        if (plural) expected.push(...categories.map((c) => `${base}_${c}`));
        else expected.push(base);
      }
      const have = Object.keys(texts!);
      const missing = expected.filter((key) => !(key in texts!));
      const extra = have.filter((key) => !expected.includes(key));
      expect({ missing, extra }).toEqual({ missing: [], extra: [] });
      const empty = Object.entries(texts!).filter(([, v]) => typeof v !== "string" || v.trim() === "");
      expect(empty).toEqual([]);
    });

    it("keeps the placeholders of every English text", () => {
      const single = singleNumberCategories(code);
      const wrong: string[] = [];
      for (const [key, text] of Object.entries(texts ?? {})) {
        const base = key.replace(PLURAL_SUFFIX, "");
        const entry = bases.get(base) ?? bases.get(key);
        if (!entry) continue;
        let want = placeholders(english[entry.source]!);
        const category = entry.plural ? key.slice(base.length + 1) : "";
        // A form that only one number selects may write that number in words.
        if (single.has(category) && !placeholders(text).includes("count")) want = want.filter((p) => p !== "count");
        if (JSON.stringify(placeholders(text)) !== JSON.stringify(want)) wrong.push(`${key}: ${text}`);
      }
      expect(wrong).toEqual([]);
    });

    // British English shares nearly every text with English; its check is the regional one below.
    if (code !== "en-GB") {
      it("is translated: only names, codes and words the language shares read as in English", () => {
        const allowed = new Set([...NAMES_AND_CODES, ...(SAME_AS_ENGLISH[code] ?? [])]);
        const copied = Object.entries(texts ?? {}).filter(([key, text]) => {
          const base = key.replace(PLURAL_SUFFIX, "");
          if (allowed.has(key) || allowed.has(base)) return false;
          return text === (english[key] ?? english[`${base}_other`]);
        });
        expect(copied.map(([key]) => key)).toEqual([]);
      });
    }
  });
});

// A regional form carries its own spelling and vocabulary instead of a copy of its base.
describe.each([
  ["de-CH", "de"],
  ["en-GB", "en"],
  ["es-MX", "es"],
  ["fr-CH", "fr"],
  ["it-CH", "it"],
  ["pt-BR", "pt"],
  ["zh-Hant", "zh"],
] as const)("%s against %s", (regional, base) => {
  const app = NAMESPACES[0];
  const baseTexts = base === "en" ? enTranslations : chunk(app, base);
  const texts = chunk(app, regional);

  it("is no copy of its base language", () => {
    const differing = Object.keys(texts ?? {}).filter((key) => baseTexts?.[key] !== undefined && baseTexts[key] !== texts![key]);
    expect(differing.length).toBeGreaterThan(0);
  });
});

describe("Swiss German", () => {
  it("writes ss for ß", () => {
    const withEszett = NAMESPACES.flatMap((namespace) => Object.values(chunk(namespace, "de-CH") ?? {})).filter((t) => t.includes("ß"));
    expect(withEszett).toEqual([]);
  });
});

describe("text lookup", () => {
  it("falls back to English for a text a language lacks, and to the key for a text English lacks", async () => {
    const instance = await createTranslations("de");
    instance.addResource("en", "translations", "Later.NewText", "Only in English so far");
    expect(instance.t("Later.NewText")).toBe("Only in English so far");
    expect(instance.t("WizardFooter.Next")).toBe("Weiter");
    expect(instance.t("Nowhere.Missing")).toBe("Nowhere.Missing");
  });

  it.each([
    ["de", 1, "1 Kern"],
    ["de", 4, "4 Kerne"],
    ["ar", 2, "نواتان"],
    ["ar", 11, "11 نواة"],
    ["ja", 1, "1 コア"],
  ])("%s picks the plural form of its own rules for %d", async (code, count, text) => {
    const instance = await createTranslations(code);
    expect(instance.t("Common.Cores", { count })).toBe(text);
  });

  // The service every view reads: figures as the language writes them, the plural form as the
  // language's rules pick it for the figure itself.
  const service = async (code: string) => createLocaleService(await createTranslations(code), { setAttribute() {} } as unknown as HTMLElement);

  it.each([
    ["fr", "Common.Cores", { count: 1.5 }, "1,5 cœur"],
    ["fr", "Common.Cores", { count: 2.5 }, "2,5 cœurs"],
    ["en", "Common.Cores", { count: 1.5 }, "1.5 cores"],
    ["de", "Common.Cores", { count: 1.2 }, "1,2 Kerne"],
    ["ar", "Common.Cores", { count: 2 }, "نواتان"],
    ["ar", "Common.Cores", { count: 1.5 }, "1.5 نواة"],
    ["fr", "ModulesSummary.AppsSelected", { count: 1200 }, "1\u202f200 applications sélectionnées"],
    ["fr", "ModulesSummary.AppsSelected", { count: 1000000 }, "1\u202f000\u202f000 d'applications sélectionnées"],
    ["de", "ConnectionStatus.Connected", { connected: 1000, total: 1000 }, "Verbunden: 1.000/1.000"],
  ])("%s writes %s with %o as %s", async (code, key, values, text) => {
    expect((await service(code)).t(key, values)).toBe(text);
  });

  it("writes a fractional core count with the language's own figure in every language", async () => {
    const wrong: string[] = [];
    for (const code of SUPPORTED_LOCALES) {
      const text = (await service(code)).t("Common.Cores", { count: 1.5 });
      const figure = new Intl.NumberFormat([code, "en"]).format(1.5);
      if (!text.includes(figure)) wrong.push(`${code}: ${text}`);
    }
    expect(wrong).toEqual([]);
  });
});
