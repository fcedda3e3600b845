import { SUPPORTED_LOCALES, localeLabel, persistLocaleChoice } from "../i18n/locales";
import { ListSelect } from "../kit/components";
import { IconGlobe } from "../kit/icons";
import { useTranslation } from "../kit/locale";

// Each language by its own name; the list orders them in the chosen language's collation.
const LANGUAGE_OPTIONS = SUPPORTED_LOCALES.map((code) => ({ value: code, label: localeLabel(code) }));

export function LanguageSelect() {
  const { t, language, changeLocale } = useTranslation();
  return (
    <ListSelect
      class="qv-language-select"
      name="language"
      aria-label={t("LanguageSelect.AriaLabel")}
      icon={<IconGlobe size={16} />}
      value={language}
      options={LANGUAGE_OPTIONS}
      collation={language}
      onChange={(code) => {
        if (code === language) return;
        changeLocale(code)
          .then(() => persistLocaleChoice(code))
          .catch((err) => console.error("Failed to change locale:", err));
      }}
    />
  );
}
