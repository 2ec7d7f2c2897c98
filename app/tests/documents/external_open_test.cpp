// Link routing over a recording effects double: blocked schemes, immediate schemes, confirmation,
// invisible characters, the dialog texts, the shell's dialog wiring, and revealing.

#include "documents/external_open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/headless/headless_shell.h"

namespace tarnwick::external_open {
namespace {
namespace fs = std::filesystem;

// Test double behind most of the routing tests. It logs each target handed to open and each dialog
// passed to confirm, and its replies are set beforehand through answer and open_error. Both logs
// grow before the reply goes back, so a failing open still leaves its target in opened. A test can
// therefore tell "refused before any effect" from "asked and declined".
struct Recording : Effects {
  std::vector<std::string> opened;
  std::vector<ConfirmDialog> asked;
  std::optional<std::string> answer;  // what confirm answers
  std::optional<CmdError> open_error;
  Status open(std::string_view target) override {
    opened.emplace_back(target);
    if (open_error) return *open_error;
    return ok_status();
  }
  std::optional<std::string> confirm(const ConfirmDialog& d) override {
    asked.push_back(d);
    return answer;
  }
};

// Flattens success and failure into one JSON text, so a table row can state its expected result as
// a single string, even where the call fails.
std::string outcome_of(std::string_view url, Recording& fx, std::string_view lang = "en") {
  auto r = open_external(url, lang, fx);
  return r ? r->to_json().dump() : r.error().to_json().dump();
}

TEST(ExternalOpen, RoutingTable) {
  // "zotero:" is 7 characters, so the tail is 293 and exactly300 lands on the limit. The last two
  // table rows use it: 300 characters still reach the dialog, while 301 are refused as tooLong
  // without one.
  const std::string long_tail(300 - std::string("zotero:").size(), 'x');
  const std::string exactly300 = "zotero:" + long_tail;
  struct Case {
    std::string url;
    std::string outcome;      // JSON of the outcome
    bool dialog;              // a confirmation was asked
    std::string opened;       // what was handed to the opener ("" for nothing)
  } cases[] = {
      // Opened at once, without a dialog, whatever the length.
      {"https://example.com/a?b=c", R"({"outcome":"opened"})", false, "https://example.com/a?b=c"},
      {"HTTP://example.com", R"({"outcome":"opened"})", false, "HTTP://example.com"},
      {"mailto:" + std::string(500, 'm') + "@example.com", R"({"outcome":"opened"})", false,
       "mailto:" + std::string(500, 'm') + "@example.com"},
      // Trimmed, and TAB / LF / CR removed anywhere, before anything else.
      {" \x01 https://exa\tmple.com/\n \x1f", R"({"outcome":"opened"})", false, "https://example.com/"},
      {"java\tscript:alert(1)", R"({"outcome":"refused","reason":"scheme","scheme":"javascript"})", false, ""},
      {"JaVaScRiPt:alert(1)", R"({"outcome":"refused","reason":"scheme","scheme":"javascript"})", false, ""},
      {"jav\nascript:x", R"({"outcome":"refused","reason":"scheme","scheme":"javascript"})", false, ""},
      // Blocked names and every ms- scheme.
      {"file:///etc/passwd", R"({"outcome":"refused","reason":"scheme","scheme":"file"})", false, ""},
      {"data:text/html,x", R"({"outcome":"refused","reason":"scheme","scheme":"data"})", false, ""},
      {"search-ms:query=x", R"({"outcome":"refused","reason":"scheme","scheme":"search-ms"})", false, ""},
      {"ms-settings:display", R"({"outcome":"refused","reason":"scheme","scheme":"ms-settings"})", false, ""},
      {"x-apple.systempreferences:x", R"({"outcome":"refused","reason":"scheme","scheme":"x-apple.systempreferences"})",
       false, ""},
      {"SSH://host", R"({"outcome":"refused","reason":"scheme","scheme":"ssh"})", false, ""},
      // Drive letters.
      {"C:\\Windows\\x.exe", R"({"outcome":"refused","reason":"path","scheme":"c"})", false, ""},
      // No scheme.
      {"example.com", R"({"outcome":"refused","reason":"malformed","scheme":null})", false, ""},
      {":nothing-before", R"({"outcome":"refused","reason":"malformed","scheme":null})", false, ""},
      {"1abc:x", R"({"outcome":"refused","reason":"malformed","scheme":null})", false, ""},
      {"a_b:x", R"({"outcome":"refused","reason":"malformed","scheme":null})", false, ""},
      {"", R"({"outcome":"refused","reason":"malformed","scheme":null})", false, ""},
      // Invisible characters, with the scheme when there is one.
      {"https://exa\u200Bmple.com", R"({"outcome":"refused","reason":"invisible","scheme":"https"})", false, ""},
      {"zotero://a\u00A0b", R"({"outcome":"refused","reason":"invisible","scheme":"zotero"})", false, ""},
      {"no scheme\u2060here", R"({"outcome":"refused","reason":"invisible","scheme":null})", false, ""},
      {"https://x.com/\U000E0041", R"({"outcome":"refused","reason":"invisible","scheme":"https"})", false, ""},
      {"https://x.com/a\x7f", R"({"outcome":"refused","reason":"invisible","scheme":"https"})", false, ""},
      // Other schemes ask first (the double answers "Stay"); the length limit applies only to them.
      {"zotero://select/items/1", R"({"outcome":"cancelled"})", true, ""},
      {"obsidian://open?vault=a b", R"({"outcome":"cancelled"})", true, ""},
      {exactly300, R"({"outcome":"cancelled"})", true, ""},
      {exactly300 + "x", R"({"outcome":"refused","reason":"tooLong","scheme":"zotero"})", false, ""},
  };
  // Each row gets a fresh double, so the counts below belong to that row alone. Answering "Stay"
  // keeps the asking schemes from opening, which means a non-empty opened list can only come from
  // the immediate route.
  for (const auto& c : cases) {
    Recording fx;
    fx.answer = "Stay";
    EXPECT_EQ(outcome_of(c.url, fx), c.outcome) << c.url;
    // Refusals must come before the question: a refused link expects no dialog at all, not one
    // that was shown and ignored.
    EXPECT_EQ(fx.asked.size(), c.dialog ? 1u : 0u) << c.url;
    // An empty opened list is mapped to "" before front() is considered, because front() on an
    // empty vector is undefined. The text compared is the normalized target, so the row with a tab
    // inside "exa\tmple" expects the joined host name.
    EXPECT_EQ(fx.opened.empty() ? std::string() : fx.opened.front(), c.opened) << c.url;
  }
}

TEST(ExternalOpen, CharactersNotBytesCountTowardsTheLimit) {
  // 300 characters of which most take three bytes in UTF-8.
  const std::string url = "app:" + [] {
    std::string s;
    // Each é is one character but two bytes in UTF-8. With "app:" that gives 4 + 296 = 300
    // characters in 596 bytes, so a limit counted in bytes would refuse this link instead of
    // asking.
    for (int i = 0; i < 296; ++i) s += "\u00e9";
    return s;
  }();
  Recording fx;
  fx.answer = std::nullopt;
  EXPECT_EQ(outcome_of(url, fx), R"({"outcome":"cancelled"})");
  // The cancelled outcome alone would not show why the link stayed closed; one recorded dialog
  // proves that it got past the length check.
  EXPECT_EQ(fx.asked.size(), 1u);
}

// Consent is an exact comparison with the open label of the dialog's own language. Anything else,
// including a different letter case, an empty answer or no answer, ends as cancelled.
TEST(ExternalOpen, OnlyTheExactOpenLabelConsents) {
  struct Case {
    std::optional<std::string> answer;
    std::string lang;
    bool opens;
  } cases[] = {
      {"Open link", "en", true},
      {"Stay", "en", false},
      {std::nullopt, "en", false},  // closed without a choice
      {"open link", "en", false},
      {"링크 열기", "ko", true},
      {"Open link", "ko", false},  // the English label in a Korean dialog is no consent
      {"", "en", false},
  };
  for (const auto& c : cases) {
    Recording fx;
    fx.answer = c.answer;
    // The scheme has to be one that asks first. An https link would open without consulting the
    // answer, and every row would then report opened.
    auto r = open_external("zotero://x", c.lang, fx);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->to_json().dump(), c.opens ? R"({"outcome":"opened"})" : R"({"outcome":"cancelled"})")
        << c.answer.value_or("(none)");
    EXPECT_EQ(fx.opened.size(), c.opens ? 1u : 0u);
  }
}

TEST(ExternalOpen, OpenerFailureIsTheAnswer) {
  Recording fx;
  // The parameters are added as target, then detail, yet the JSON expected below lists detail
  // first: the output is ordered by key, not by insertion.
  fx.open_error = CmdError("OPEN_FAILED").with("target", "https://x.com").with("detail", "no browser");
  auto r = open_external("https://x.com", "en", fx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_json().dump(), R"({"code":"OPEN_FAILED","params":{"detail":"no browser","target":"https://x.com"}})");
}

// The language code is matched whole. "zh" gets Chinese texts, but "zh-Hans" falls back to English
// just as the untranslated "de" does.
TEST(ExternalOpen, DialogTextsInFourLanguages) {
  struct Case {
    const char* lang;
    const char* title;
    const char* stay;
    const char* open;
    const char* first_line;
  } cases[] = {
      {"en", "Stay in Tarnwick?", "Stay", "Open link", "This zotero: link would open in another app:"},
      {"zh", "留在 Tarnwick 里?", "留下", "打开链接", "这个 zotero: 链接会交给其他应用打开:"},
      {"ja", "Tarnwick にとどまりますか?", "とどまる", "リンクを開く", "この zotero: リンクは別のアプリで開かれます:"},
      {"ko", "Tarnwick에 머무를까요?", "머무르기", "링크 열기", "이 zotero: 링크는 다른 앱에서 열립니다:"},
      {"de", "Stay in Tarnwick?", "Stay", "Open link", "This zotero: link would open in another app:"},
      {"zh-Hans", "Stay in Tarnwick?", "Stay", "Open link", "This zotero: link would open in another app:"},
  };
  for (const auto& c : cases) {
    ConfirmDialog d = confirm_dialog(c.lang, "zotero", "zotero://select");
    EXPECT_EQ(d.title, c.title);
    EXPECT_EQ(d.stay_label, c.stay);
    EXPECT_EQ(d.open_label, c.open);
    // The message is the localized sentence, an empty line, then the target itself, so the reader
    // sees the full link that is about to leave the app.
    EXPECT_EQ(d.message, std::string(c.first_line) + "\n\nzotero://select");
  }
  // The routing builds the dialog from the lower-case scheme and the normalized target.
  Recording fx;
  (void)open_external("  ZOTERO://Select\t", "ko", fx);
  ASSERT_EQ(fx.asked.size(), 1u);
  // Two forms of the scheme appear in one message: lower-case in the sentence, and as typed in the
  // target. Only the outer spaces and the tab are gone from the link.
  EXPECT_EQ(fx.asked[0].message, "이 zotero: 링크는 다른 앱에서 열립니다:\n\nZOTERO://Select");
}

// Checks the helpers separately. Trimming strips spaces and control characters at the ends, while
// tabs and line breaks vanish inside the text too. scheme_of keeps the letter case it finds, so
// lower-casing is left to its callers.
TEST(ExternalOpen, NormalizeAndScheme) {
  EXPECT_EQ(normalize_target(" \t a\tb\nc\r \x01"), "abc");
  EXPECT_EQ(normalize_target("a b"), "a b");  // an inner space stays
  EXPECT_EQ(scheme_of("Web+Cal.x-y:rest").value(), "Web+Cal.x-y");
  EXPECT_FALSE(scheme_of("a b:x").has_value());
  EXPECT_FALSE(scheme_of("nocolon").has_value());
  EXPECT_FALSE(is_invisible(U' '));
  // U+FEFF is the zero-width no-break space and U+3164 the Hangul filler. Both render as blank,
  // whereas the plain space and é must stay allowed.
  EXPECT_TRUE(is_invisible(0xFEFF));
  EXPECT_TRUE(is_invisible(0x3164));
  EXPECT_FALSE(is_invisible(U'é'));
}

// The application's dialog: ok is "Open link", cancel is "Stay", so Escape or closing the window stays.
TEST(ShellEffectsTest, ClosingTheDialogStays) {
  // Stands in for the system's opener so that no real application starts. An empty optional means
  // success, which is why the consenting round ends as opened.
  struct NoOpener : Opener {
    std::vector<std::string> opened;
    std::optional<std::string> open_uri(std::string_view u) override {
      opened.emplace_back(u);
      return std::nullopt;
    }
    std::optional<std::string> reveal(const fs::path&) override { return std::nullopt; }
  };
  for (bool ok : {false, true}) {
    shell::HeadlessShell shell;
    NoOpener opener;
    ShellEffects fx(shell, opener);
    // A placeholder error, since the result needs some value before the worker assigns it. If the
    // worker did not store an outcome, the ok() check after the join would fail.
    Result<Outcome> result = CmdError("UNSET");
    // open_external waits inside confirm until the dialog is answered, so it needs its own thread;
    // called here directly, it would block the very code that answers it.
    std::thread worker([&] { result = open_external("zotero://item", "en", fx); });
    while (shell.dialogs().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto d = shell.dialogs().front();
    EXPECT_EQ(d.ok_label, "Open link");
    EXPECT_EQ(d.cancel_label, "Stay");
    EXPECT_EQ(d.title, "Stay in Tarnwick?");
    // false is what the shell answers for the cancel button, Escape and closing the dialog.
    ASSERT_TRUE(shell.answer_dialog(ok));
    // The join must come before result and opener.opened are read, because the worker writes both.
    worker.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->to_json().dump(), ok ? R"({"outcome":"opened"})" : R"({"outcome":"cancelled"})");
    EXPECT_EQ(opener.opened.size(), ok ? 1u : 0u);
  }
}

TEST(Reveal, ResolvesThenAsksTheFileManager) {
  // Logs the paths passed to reveal and answers with fail. An empty fail stands for success, and a
  // text becomes the detail of the error.
  struct FakeOpener : Opener {
    std::vector<std::string> revealed;
    std::optional<std::string> fail;
    std::optional<std::string> open_uri(std::string_view) override { return std::nullopt; }
    std::optional<std::string> reveal(const fs::path& p) override {
      revealed.push_back(p.string());
      return fail;
    }
  };
  // The folder is canonical so that the resolved path can be compared as text; the process id
  // keeps concurrent test runs apart.
  const fs::path dir = fs::canonical(testing::TempDir()) / ("reveal-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "doc.md") << "x";
  FakeOpener opener;
  // Names the same file through "sub/..", so the path as given and the resolved path differ. The
  // opener must receive the resolved one, while errors quote the one given.
  const std::string indirect = (dir / "sub" / ".." / "sub" / "doc.md").string();
  ASSERT_TRUE(reveal_in_file_manager(indirect, opener).ok());
  EXPECT_EQ(opener.revealed, std::vector<std::string>{(dir / "sub" / "doc.md").string()});

  const std::string missing = (dir / "missing.md").string();
  auto gone = reveal_in_file_manager(missing, opener);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "REVEAL_FAILED");
  // The error carries the caller's own text, which is the form the caller can match to its
  // request.
  EXPECT_EQ(*gone.error().param("path"), missing);

  opener.fail = "file manager refused";
  auto refused = reveal_in_file_manager(indirect, opener);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(*refused.error().param("detail"), "file manager refused");
  EXPECT_EQ(*refused.error().param("path"), indirect);

  // The length of 3 keeps the NUL byte and the "b" after it. Built from the literal alone, the
  // string would stop at "a" and test an ordinary missing file.
  EXPECT_EQ(reveal_in_file_manager(std::string("a\0b", 3), opener).error().code(), "INVALID_PATH");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::external_open
