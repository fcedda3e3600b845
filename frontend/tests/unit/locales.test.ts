import { describe, expect, it } from "vitest";
import { localeDirection, localeLabel, matchSupportedLocale, SUPPORTED_LOCALES } from "../../src/i18n/locales";
import { localePrefix, welcomeLinks } from "../../src/steps/WelcomeStep";

describe("matchSupportedLocale", () => {
  it.each([
    [["de-AT"], "de"],
    [["de-AT", "en"], "de"],
    [["de-CH"], "de-CH"],
    [["zh-TW"], "zh-Hant"],
    [["zh-CN"], "zh"],
    [["zh-HK"], "zh-Hant"],
    [["pt-PT"], "pt"],
    [["pt-BR"], "pt-BR"],
    [["en-US"], "en"],
    [["en-GB"], "en-GB"],
    [["C"], "en"],
    [["C", "fr-CH"], "fr-CH"],
    [["POSIX", "xx-YY", "sv-FI"], "sv"],
    [["sr-Latn-RS"], "sr"],
    [["nb-NO"], "nb"],
    [["ckb-IQ"], "ckb"],
    [["not a tag!"], "en"],
    [[], "en"],
  ])("%j gives %s", (tags, expected) => {
    expect(matchSupportedLocale(tags)).toBe(expected);
  });

  it("compares case-insensitively", () => {
    expect(matchSupportedLocale(["ZH-hant"])).toBe("zh-Hant");
  });
});

describe("locale direction and labels", () => {
  it("is right-to-left for Arabic, Hebrew and Sorani only", () => {
    const rtl = SUPPORTED_LOCALES.filter((c) => localeDirection(c) === "rtl");
    expect(rtl).toEqual(["ar", "ckb", "he"]);
  });

  it.each([
    ["de", "Deutsch"],
    ["fr", "Français"],
    ["uk", "Українська"],
    ["en", "English"],
    ["ach", "Leb Acoli"],
    ["sm", "Gagana Sāmoa"],
    ["ka", "ქართული"],
  ])("names %s in its own language", (code, label) => {
    expect(localeLabel(code)).toBe(label);
  });

  it("gives every supported code a label in its own language, not in English", () => {
    const english = new Intl.DisplayNames(["en"], { type: "language" });
    for (const code of SUPPORTED_LOCALES) {
      expect(localeLabel(code).length).toBeGreaterThan(0);
      if (!code.startsWith("en")) expect(localeLabel(code), code).not.toBe(english.of(code));
    }
  });
});

describe("welcome links", () => {
  it.each([
    ["de", "/de"],
    ["de-CH", "/de-ch"],
    ["fr", "/fr"],
    ["uk", "/ua"],
    ["ja", ""],
    ["en", ""],
    ["fr-CH", ""],
  ])("%s uses the prefix %j", (locale, prefix) => {
    expect(localePrefix(locale)).toBe(prefix);
    expect(welcomeLinks(locale).terms).toBe(`https://www.quorvane.com${prefix}/terms-of-use`);
    expect(welcomeLinks(locale).privacy).toBe(`https://www.quorvane.com${prefix}/privacy-notice`);
  });

  it("links the same installation guide for every language", () => {
    expect(welcomeLinks("tr").guide).toBe(welcomeLinks("en").guide);
    expect(welcomeLinks("en").guide).toBe("https://docs.quorvane.com/documentation/en/platform-installation-guide/about-this-guide");
  });
});
