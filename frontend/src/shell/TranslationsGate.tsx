import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { initialLocale } from "../i18n/locales";
import { createLocaleService, createTranslations } from "../i18n/translations";
import { LocaleProvider, type LocaleService } from "../kit/locale";

/** Renders nothing until the start language is known, then provides the locale service. */
export function TranslationsGate(props: { children: ComponentChildren }) {
  const [service, setService] = useState<LocaleService | null>(null);
  useEffect(() => {
    let alive = true;
    (async () => {
      const code = await initialLocale();
      const instance = await createTranslations(code);
      if (alive) setService(createLocaleService(instance));
    })().catch((err) => console.error("Failed to start translations:", err));
    return () => {
      alive = false;
    };
  }, []);
  if (!service) return null;
  return <LocaleProvider value={service}>{props.children}</LocaleProvider>;
}
