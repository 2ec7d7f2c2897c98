// The interface's texts in four languages. The language is chosen once per page, before the
// application renders, and never changes while the page lives.

import { en, type TranslationKey } from "../i18n/en";
import { zh } from "../i18n/zh";
import { ja } from "../i18n/ja";
import { ko } from "../i18n/ko";

export type { TranslationKey };
export type Language = "zh" | "ja" | "ko" | "en";

export const SUPPORTED_LANGUAGES: readonly Language[] = ["zh", "ja", "ko", "en"];
export const LANGUAGE_NAMES: Record<Language, string> = {
  zh: "中文",
  ja: "日本語",
  ko: "한국어",
  en: "English",
};

export const TABLES: Record<Language, Record<TranslationKey, string>> = { zh, ja, ko, en };

export type Params = Record<string, string | number>;

let language: Language = "en";

/** The language code for a locale tag, or null ("zh-Hans-CN" → "zh", "en_US" → "en", "pt-BR" → null). */
export function normalizeLanguage(tag: string | null | undefined): Language | null {
  if (typeof tag !== "string") return null;
  const t = tag.toLowerCase().replace(/_/g, "-");
  for (const code of SUPPORTED_LANGUAGES) {
    if (t === code || t.startsWith(code + "-")) return code;
  }
  return null;
}

/**
 * Picks the page's language: the native side's answer when it is a supported code, else the
 * navigator's language, else English. Publishes it as `data-ui-lang` on the root element.
 */
export function chooseLanguage(nativeAnswer?: unknown, navigatorLanguage?: string | null): Language {
  let chosen: Language;
  if (typeof nativeAnswer === "string" && (SUPPORTED_LANGUAGES as readonly string[]).includes(nativeAnswer)) {
    chosen = nativeAnswer as Language;
  } else {
    const nav =
      navigatorLanguage !== undefined
        ? navigatorLanguage
        : typeof navigator === "undefined"
          ? null
          : navigator.language;
    chosen = normalizeLanguage(nav) ?? "en";
  }
  language = chosen;
  if (typeof document !== "undefined") document.documentElement.setAttribute("data-ui-lang", chosen);
  return chosen;
}

export function currentLanguage(): Language {
  return language;
}

/**
 * Replaces each "{name}" by its parameter, in one pass over the text: a parameter's value is
 * never searched again, so a value that itself contains "{other}" stays as it is. Placeholders
 * without a parameter stay as written.
 */
export function fillPlaceholders(text: string, params?: Params | Record<string, unknown>): string {
  if (!params) return text;
  return text.replace(/\{([^{}]*)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String((params as Record<string, unknown>)[name]) : whole,
  );
}

export function hasKey(key: string): key is TranslationKey {
  return Object.prototype.hasOwnProperty.call(en, key);
}

/** The current language's text for a key with its placeholders filled. An unknown key reads as itself. */
export function translate(key: TranslationKey | string, params?: Params): string {
  const table = TABLES[language] as Record<string, string>;
  const text = hasKey(key) ? table[key] : key;
  return fillPlaceholders(text, params);
}

/** Translates the key and cuts the result at the first "{name}": the text before and after it. */
export function splitAtPlaceholder(key: TranslationKey, name: string, params?: Params): [string, string] {
  const text = translate(key, params);
  const mark = `{${name}}`;
  const at = text.indexOf(mark);
  if (at < 0) return [text, ""];
  return [text.slice(0, at), text.slice(at + mark.length)];
}

/** Placeholder names of a text, in order of appearance (with repeats). */
export function placeholdersOf(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);
}
