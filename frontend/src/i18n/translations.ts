import i18next, { type i18n, type Resource, type ResourceLanguage } from "i18next";
import enKit from "./en/kit";
import enTranslations from "./en/translations";
import { localeDirection } from "./locales";
import { formatNumber } from "../model/resources";
import type { LocaleChange, LocaleService, TextValues } from "../kit/locale";

type Chunk = () => Promise<{ default: Record<string, string> }>;

// One lazily loaded chunk per language and namespace; English is compiled in.
const translationChunks = import.meta.glob<{ default: Record<string, string> }>("./locales/translations/*.ts");
const kitChunks = import.meta.glob<{ default: Record<string, string> }>("./locales/kit/*.ts");

function chunkFor(table: Record<string, Chunk>, dir: string, code: string): Chunk | undefined {
  return table[`./locales/${dir}/${code}.ts`];
}

/** Loads both namespaces of one language at once; answers the namespaces whose chunk exists. */
export async function loadLocaleResources(code: string): Promise<ResourceLanguage> {
  const app = chunkFor(translationChunks, "translations", code);
  const kit = chunkFor(kitChunks, "kit", code);
  const [appModule, kitModule] = await Promise.all([app?.(), kit?.()]);
  const out: ResourceLanguage = {};
  if (appModule) out.translations = appModule.default;
  if (kitModule) out.kit = kitModule.default;
  return out;
}

export async function createTranslations(code: string): Promise<i18n> {
  const resources: Resource = { en: { translations: enTranslations, kit: enKit } };
  if (code !== "en") resources[code] = await loadLocaleResources(code);
  const instance = i18next.createInstance();
  await instance.init({
    resources,
    lng: code,
    fallbackLng: "en",
    ns: ["translations", "kit"],
    defaultNS: "translations",
    keySeparator: false,
    nsSeparator: false,
    interpolation: { escapeValue: false },
    returnNull: false,
  } as Parameters<i18n["init"]>[0]);
  return instance;
}

/**
 * The values of a text with every number written as `locale` writes it. i18next sets a number
 * into a text as JavaScript prints it ("1.5" in French too); `count` still picks the plural
 * form from the number itself.
 */
export function localValues(values: TextValues | undefined, locale: string): TextValues | undefined {
  if (!values) return values;
  let replace: Record<string, unknown> | undefined;
  for (const [key, value] of Object.entries(values)) {
    if (typeof value !== "number" || !Number.isFinite(value)) continue;
    replace ??= { ...values };
    replace[key] = formatNumber(value, locale);
  }
  return replace ? { ...values, replace } : values;
}

/** The locale service over one i18n instance; updated in place on a language change. */
export function createLocaleService(instance: i18n, root: HTMLElement = document.documentElement): LocaleService {
  const listeners = new Set<(change: LocaleChange) => void>();
  const apply = (code: string) => {
    const dir = localeDirection(code);
    root.setAttribute("dir", dir);
    root.setAttribute("lang", code);
    service.language = code;
    service.locale = code;
    service.dir = dir;
  };
  const service: LocaleService = {
    t: (key: string, values?: TextValues) => instance.t(key, localValues(values, instance.language) as Record<string, unknown>) as string,
    language: instance.language,
    locale: instance.language,
    dir: localeDirection(instance.language),
    changeLocale: async (code: string) => {
      if (!instance.hasResourceBundle(code, "translations")) {
        const res = await loadLocaleResources(code);
        for (const [ns, bundle] of Object.entries(res)) instance.addResourceBundle(code, ns, bundle, true, true);
      }
      await instance.changeLanguage(code);
      apply(code);
      const change = { dir: service.dir, language: service.language, locale: service.locale };
      listeners.forEach((l) => l(change));
    },
    onChange: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  apply(instance.language);
  return service;
}
