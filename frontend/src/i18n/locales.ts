import { invoke } from "../bridge";

export const SUPPORTED_LOCALES = [
  "ach",
  "ar",
  "bg",
  "bn",
  "bs",
  "ckb",
  "cs",
  "da",
  "de",
  "de-CH",
  "el",
  "en",
  "en-GB",
  "es",
  "es-MX",
  "fi",
  "fr",
  "fr-CH",
  "he",
  "hi",
  "hr",
  "hu",
  "hy",
  "id",
  "it",
  "it-CH",
  "ja",
  "ka",
  "kk",
  "ko",
  "lt",
  "lv",
  "mk",
  "ms",
  "my",
  "nb",
  "nl",
  "pl",
  "pt",
  "pt-BR",
  "ro",
  "ru",
  "sm",
  "sq",
  "sr",
  "sv",
  "ta",
  "th",
  "to",
  "tr",
  "uk",
  "uz",
  "vi",
  "zh",
  "zh-Hant",
] as const;

export type LocaleCode = (typeof SUPPORTED_LOCALES)[number];

export const LOCALE_STORAGE_KEY = "installer.locale";

const RTL_LOCALES = new Set<string>(["ar", "he", "ckb"]);

export function localeDirection(code: string): "ltr" | "rtl" {
  return RTL_LOCALES.has(code) ? "rtl" : "ltr";
}

export function isSupportedLocale(code: unknown): code is LocaleCode {
  return typeof code === "string" && (SUPPORTED_LOCALES as readonly string[]).includes(code);
}

/** Candidates of one tag: the tag, its maximised language-script pair, its language alone. */
function candidates(tag: string): string[] {
  let locale: Intl.Locale;
  try {
    locale = new Intl.Locale(tag);
  } catch {
    return [tag];
  }
  const out = [tag];
  const max = locale.maximize();
  if (max.script) out.push(`${max.language}-${max.script}`);
  out.push(locale.language);
  return out;
}

/** The first supported code that one of the tags names, in tag order; "en" when none does. */
export function matchSupportedLocale(tags: readonly string[]): LocaleCode {
  const byLower = new Map<string, LocaleCode>();
  for (const code of SUPPORTED_LOCALES) byLower.set(code.toLowerCase(), code);
  for (const tag of tags) {
    for (const c of candidates(tag)) {
      const hit = byLower.get(c.toLowerCase());
      if (hit) return hit;
    }
  }
  return "en";
}

export async function detectSystemLocale(): Promise<LocaleCode> {
  try {
    const tags = await invoke("get_system_locales");
    if (Array.isArray(tags) && tags.length > 0) return matchSupportedLocale(tags);
  } catch (err) {
    console.warn("Failed to read system locales:", err);
  }
  return matchSupportedLocale(navigator.languages ?? [navigator.language]);
}

function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

export async function initialLocale(): Promise<LocaleCode> {
  const stored = readStoredLocale();
  if (isSupportedLocale(stored)) return stored;
  return detectSystemLocale();
}

/** Keeps the operator's choice only while it differs from what the system would give. */
export async function persistLocaleChoice(code: string): Promise<void> {
  const system = await detectSystemLocale();
  try {
    if (code === system) window.localStorage.removeItem(LOCALE_STORAGE_KEY);
    else window.localStorage.setItem(LOCALE_STORAGE_KEY, code);
  } catch (err) {
    console.warn("Failed to persist locale:", err);
  }
}

/**
 * Each language's own name for itself, first letter upper where the script has capitals (the
 * platform's display names lack some, Acoli and Samoan among them: those are written here too).
 * Written out rather than asked of Intl.DisplayNames: naming every language in its own locale
 * made the engine load the display-name data of all of them at start.
 */
const LOCALE_LABELS: Record<LocaleCode, string> = {
  ach: "Leb Acoli",
  ar: "العربية",
  bg: "Български",
  bn: "বাংলা",
  bs: "Bosanski",
  ckb: "کوردیی ناوەندی",
  cs: "Čeština",
  da: "Dansk",
  de: "Deutsch",
  "de-CH": "Schweizer Hochdeutsch",
  el: "Ελληνικά",
  en: "English",
  "en-GB": "British English",
  es: "Español",
  "es-MX": "Español de México",
  fi: "Suomi",
  fr: "Français",
  "fr-CH": "Français suisse",
  he: "עברית",
  hi: "हिन्दी",
  hr: "Hrvatski",
  hu: "Magyar",
  hy: "Հայերեն",
  id: "Indonesia",
  it: "Italiano",
  "it-CH": "Italiano (Svizzera)",
  ja: "日本語",
  // Georgian has no capital letters: the first letter stays as it is.
  ka: "ქართული",
  kk: "Қазақ тілі",
  ko: "한국어",
  lt: "Lietuvių",
  lv: "Latviešu",
  mk: "Македонски",
  ms: "Melayu",
  my: "မြန်မာ",
  nb: "Norsk bokmål",
  nl: "Nederlands",
  pl: "Polski",
  pt: "Português",
  "pt-BR": "Português (Brasil)",
  ro: "Română",
  ru: "Русский",
  sm: "Gagana Sāmoa",
  sq: "Shqip",
  sr: "Српски",
  sv: "Svenska",
  ta: "தமிழ்",
  th: "ไทย",
  to: "Lea fakatonga",
  tr: "Türkçe",
  uk: "Українська",
  uz: "O‘zbek",
  vi: "Tiếng Việt",
  zh: "中文",
  "zh-Hant": "繁體中文",
};

/** The language's label in the language list; the code itself for a code the list does not hold. */
export function localeLabel(code: string): string {
  return isSupportedLocale(code) ? LOCALE_LABELS[code] : code;
}
