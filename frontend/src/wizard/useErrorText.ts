import { useTranslation } from "../kit/locale";

/**
 * Turns an error value (a text key, or a message from the back end) into the text shown. A
 * key followed by "#" and a number ("VmRow.DuplicateOfWorker#2") is that key's text with
 * `index` set to the number.
 */
export function useErrorText(): (value: string | undefined | null) => string | undefined {
  const { t } = useTranslation();
  return (value) => {
    if (!value) return undefined;
    const indexed = /^([A-Za-z]+\.[A-Za-z]+)#(\d+)$/.exec(value);
    if (indexed) return t(indexed[1]!, { index: Number(indexed[2]) });
    return t(value, { defaultValue: value, keySeparator: false, nsSeparator: false });
  };
}
