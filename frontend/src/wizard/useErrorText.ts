import { useTranslation } from "../kit/locale";

/** Turns an error value (a text key, or a message from the back end) into the text shown. */
export function useErrorText(): (value: string | undefined | null) => string | undefined {
  const { t } = useTranslation();
  return (value) => (value ? t(value, { defaultValue: value, keySeparator: false, nsSeparator: false }) : undefined);
}
