import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect, useReducer } from "preact/hooks";

export type TextValues = Record<string, unknown> & { ns?: string; count?: number; defaultValue?: string };

export interface LocaleChange {
  dir: "ltr" | "rtl";
  language: string;
  locale: string;
}

/** What every component reads to show text in the operator's language. */
export interface LocaleService {
  t: (key: string, values?: TextValues) => string;
  language: string;
  locale: string;
  dir: "ltr" | "rtl";
  changeLocale: (code: string) => Promise<void>;
  onChange: (listener: (change: LocaleChange) => void) => () => void;
}

const fallbackService: LocaleService = {
  t: (key, values) => (values?.defaultValue as string | undefined) ?? key,
  language: "en",
  locale: "en",
  dir: "ltr",
  changeLocale: async () => {},
  onChange: () => () => {},
};

const LocaleContext = createContext<LocaleService>(fallbackService);

export function LocaleProvider(props: { value: LocaleService; children: ComponentChildren }) {
  return <LocaleContext.Provider value={props.value}>{props.children}</LocaleContext.Provider>;
}

/**
 * A text that is not ours (the back end's, the operator's) set into a translated sentence. In a
 * right-to-left page it goes between Unicode isolate marks, so it keeps its own reading order: a
 * quote, a bracket or a colon at its end stays there instead of moving to the sentence's side.
 */
export function isolated(dir: "ltr" | "rtl", text: string): string {
  return dir === "rtl" ? `\u2068${text}\u2069` : text;
}

/** The locale service; the calling component re-renders when the language changes. */
export function useTranslation(): LocaleService {
  const service = useContext(LocaleContext);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => service.onChange(() => bump(0)), [service]);
  return service;
}

const MARKER = /\{\{\s*([A-Za-z0-9_-]+)\s*\}\}/g;

/** Splits a text at its {{name}} markers and puts the given element in place of each. */
export function interpolateElements(text: string, elements: Record<string, ComponentChildren>): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let last = 0;
  for (const m of text.matchAll(MARKER)) {
    const name = m[1]!;
    if (!(name in elements)) continue;
    if (m.index! > last) out.push(text.slice(last, m.index));
    out.push(elements[name]);
    last = m.index! + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

/** A translated text whose {{name}} markers are replaced by elements. */
export function TransWithElements(props: { text: string; elements: Record<string, ComponentChildren> }) {
  return <>{interpolateElements(props.text, props.elements)}</>;
}
