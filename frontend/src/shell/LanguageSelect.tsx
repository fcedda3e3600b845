import { useMemo } from "preact/hooks";
import { SUPPORTED_LOCALES, localeLabel, persistLocaleChoice } from "../i18n/locales";
import { ListSelect } from "../kit/components";
import { IconGlobe } from "../kit/icons";
import { useTranslation } from "../kit/locale";

export function LanguageSelect() {
  const { t, language, changeLocale } = useTranslation();
  const options = useMemo(() => {
    const collator = new Intl.Collator(language);
    return SUPPORTED_LOCALES.map((code) => ({ value: code, label: localeLabel(code) })).sort((a, b) => collator.compare(a.label, b.label));
  }, [language]);
  return (
    <ListSelect
      class="qv-language-select"
      name="language"
      aria-label={t("LanguageSelect.AriaLabel")}
      icon={<IconGlobe size={16} />}
      value={language}
      options={options}
      onChange={(code) => {
        if (code === language) return;
        changeLocale(code)
          .then(() => persistLocaleChoice(code))
          .catch((err) => console.error("Failed to change locale:", err));
      }}
    />
  );
}
