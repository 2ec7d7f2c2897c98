// @vitest-environment jsdom
import { describe, expect, it, afterEach } from "vitest";
import {
  TABLES,
  SUPPORTED_LANGUAGES,
  chooseLanguage,
  currentLanguage,
  fillPlaceholders,
  normalizeLanguage,
  placeholdersOf,
  splitAtPlaceholder,
  translate,
} from "./i18n";

afterEach(() => {
  chooseLanguage("en");
});

describe("translation tables", () => {
  const en = TABLES.en as Record<string, string>;
  const enKeys = Object.keys(en).sort();

  it.each(["zh", "ja", "ko"] as const)("%s carries exactly the English key set", (lang) => {
    expect(Object.keys(TABLES[lang]).sort()).toEqual(enKeys);
  });

  it.each(["zh", "ja", "ko"] as const)("%s uses the same placeholders per key as English", (lang) => {
    const table = TABLES[lang] as Record<string, string>;
    const mismatches = enKeys.filter(
      (k) => JSON.stringify(placeholdersOf(table[k]).sort()) !== JSON.stringify(placeholdersOf(en[k]).sort()),
    );
    expect(mismatches).toEqual([]);
  });

  it("has no empty texts in any table", () => {
    for (const lang of SUPPORTED_LANGUAGES) {
      const empty = Object.entries(TABLES[lang]).filter(([, v]) => v.trim() === "");
      expect(empty, lang).toEqual([]);
    }
  });

  it("keeps the product names as they are in every language", () => {
    for (const lang of SUPPORTED_LANGUAGES) {
      expect(TABLES[lang]["cmd.quit"]).toContain("Tarnwick");
      expect(TABLES[lang]["agent.status.missingCli"]).toContain("twick");
    }
  });

  it("quotes the texts the interface shows exactly", () => {
    expect(en["err.READ_FAILED"]).toBe("Failed to read {path}: {detail}");
    expect(en["err.VISUAL_INSTALL_FAILED"]).toBe(
      'Automatic configuration failed ({detail}). Manual setup: add export VISUAL="twick --wait" to ~/.bashrc',
    );
    expect(en["err.unknown"]).toBe("Unexpected error: {detail}");
    expect(en["sidebar.confirmDeleteFile"]).toBe('Move "{name}" to the Trash?');
  });
});

describe("normalizeLanguage", () => {
  it.each([
    ["zh-Hans-CN", "zh"],
    ["en_US", "en"],
    ["JA", "ja"],
    ["ko-KR", "ko"],
    ["pt-BR", null],
    ["zhx", null],
    ["", null],
    [null, null],
  ])("%s gives %s", (tag, want) => {
    expect(normalizeLanguage(tag as string | null)).toBe(want);
  });
});

describe("chooseLanguage", () => {
  it.each([
    ["ja", "en-US", "ja"],
    [undefined, "ko-KR", "ko"],
    [null, "fr-FR", "en"],
    ["xx", "zh-TW", "zh"],
    [undefined, null, "en"],
  ])("native %s with navigator %s gives %s", (native, nav, want) => {
    expect(chooseLanguage(native, nav)).toBe(want);
    expect(currentLanguage()).toBe(want);
    expect(document.documentElement.getAttribute("data-ui-lang")).toBe(want);
  });

  it("translates in the chosen language", () => {
    chooseLanguage("ja");
    expect(translate("common.cancel")).toBe("キャンセル");
  });
});

describe("placeholders", () => {
  it("fills every occurrence and leaves unknown ones", () => {
    expect(fillPlaceholders("{a} and {a} but {b}", { a: 1 })).toBe("1 and 1 but {b}");
    expect(translate("ago.minutes", { n: 5 })).toBe("5 min ago");
    expect(translate("ago.minutes")).toBe("{n} min ago");
  });

  it("does not substitute again inside a filled value", () => {
    expect(fillPlaceholders("{path}: {detail}", { path: "/x/{detail}", detail: "gone" })).toBe("/x/{detail}: gone");
    expect(fillPlaceholders("{a}{b}", { b: "{a}", a: "{b}" })).toBe("{b}{a}");
  });

  it("splits a text at a placeholder", () => {
    expect(splitAtPlaceholder("settings.cliInstallTo", "path")).toEqual(["Install to: ", ""]);
    expect(splitAtPlaceholder("settings.version", "missing")).toEqual(["Version {version}", ""]);
    expect(splitAtPlaceholder("palette.createFile", "name")).toEqual(['Create file "', '"']);
  });
});
