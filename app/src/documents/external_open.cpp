/*
 * Decides from a link's text whether it may leave the application, carries that decision out, and
 * shows local paths in the file manager. For a link, `open_external` has `classify` clean the
 * text, take its scheme and check its characters; `route` then opens the target, asks the user
 * first, or reports a refusal. The cleaning must come before the scheme test, because both the
 * scheme and the opened target are taken from the cleaned text. Nothing is kept between calls.
 * Failures of the opener and exceptions thrown on the way come back as error values.
 */
#include "documents/external_open.h"

#include <stdlib.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>

#include "shell/shell.h"

namespace tarnwick::external_open {

namespace {

// Both ends are included, so a single character is written with the same value twice.
struct Span {
  char32_t from, to;
};

// Characters that do not show, or show as blank, in a link: control and format characters, odd
// spaces, fillers, variation selectors and tags.
constexpr Span kInvisible[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x034F, 0x034F},
    {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x115F, 0x1160}, {0x1680, 0x1680}, {0x17B4, 0x17B5}, {0x180B, 0x180F},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
    {0x2800, 0x2800}, {0x3000, 0x3000}, {0x3164, 0x3164},
    {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

// Compared as whole words with the lower-cased scheme, so an entry containing a capital would
// never match.
constexpr std::string_view kBlocked[] = {
    "javascript", "data", "file", "vbscript", "smb", "cifs", "afp", "nfs", "ftp", "ftps", "sftp",
    "x-apple-helpbasic", "x-apple.systempreferences", "help", "search", "search-ms", "telnet", "vnc", "ssh",
    "ldap", "jar", "shell",
};

// Decodes the UTF-8 text into code points; a byte that starts no valid sequence counts as U+FFFD.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. 0 marks a continuation byte (0x80 to 0xBF), which
    // cannot start a character.
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) {
      f(char32_t{0xFFFD});
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits, and each following byte adds six more. For E2
    // 80 8B, n is 3 and the mask 0x0F: 0x02, then 0x80, then 0x200B, which `kInvisible` covers.
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(c);
    i += n;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Leaves `target` empty, so a refused verdict carries nothing that could be opened.
Verdict refuse(std::string reason, std::optional<std::string> scheme) {
  Verdict v;
  v.kind = Verdict::Kind::Refuse;
  v.reason = std::move(reason);
  v.scheme = std::move(scheme);
  return v;
}

}  // namespace

bool is_invisible(char32_t c) {
  return std::any_of(std::begin(kInvisible), std::end(kInvisible), [c](const Span& s) { return c >= s.from && c <= s.to; });
}

// Line breaks and tabs go from the middle too, not just the ends: "java\nscript:x" becomes
// "javascript:x" and so meets the blocked list. Text made only of blanks becomes empty, which
// `classify` refuses as "malformed".
std::string normalize_target(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') t.push_back(c);
  }
  // The unsigned casts matter: where char is signed, bytes from 0x80 up would compare as negative
  // and UTF-8 text would be trimmed away at the ends.
  std::size_t a = 0, b = t.size();
  while (a < b && static_cast<unsigned char>(t[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(t[b - 1]) <= 0x20) --b;
  return t.substr(a, b - a);
}

// The result points into `target`, which must outlive it. "a/b:c" has no scheme because "/" is not
// allowed, while "notes.md:12" has the scheme "notes.md".
std::optional<std::string_view> scheme_of(std::string_view target) {
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view s = target.substr(0, colon);
  if (!is_ascii_letter(s[0])) return std::nullopt;
  for (char c : s) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return s;
}

Verdict classify(std::string_view text) {
  std::string t = normalize_target(text);
  auto scheme = scheme_of(t);
  std::optional<std::string> lower_scheme;
  // A copy of its own, since `scheme` points into `t`, which is moved into the verdict below.
  if (scheme) lower_scheme = ascii_lower(*scheme);

  bool invisible = false;
  std::size_t chars = 0;
  for_each_code_point(t, [&](char32_t c) {
    ++chars;
    invisible = invisible || is_invisible(c);
  });
  // Tested before the missing scheme, so text with both problems is reported as "invisible".
  if (invisible) return refuse("invisible", lower_scheme);
  if (!lower_scheme) return refuse("malformed", std::nullopt);
  const std::string& s = *lower_scheme;
  // A single letter is taken for a drive, not a scheme: "C:\notes" gives "c" and is refused as
  // "path".
  if (s.size() == 1) return refuse("path", s);
  if (s.starts_with("ms-") || std::find(std::begin(kBlocked), std::end(kBlocked), s) != std::end(kBlocked)) {
    return refuse("scheme", s);
  }
  Verdict v;
  v.target = std::move(t);
  v.scheme = s;
  if (s == "http" || s == "https" || s == "mailto") {
    v.kind = Verdict::Kind::OpenNow;
    return v;
  }
  // Counts code points, not bytes, and binds only targets that need confirming: 300 pass, 301 are
  // refused, while a longer https link has already returned above.
  if (chars > kConfirmLimit) return refuse("tooLong", s);
  v.kind = Verdict::Kind::Confirm;
  return v;
}

ConfirmDialog confirm_dialog(std::string_view lang, std::string_view scheme, std::string_view target) {
  struct Texts {
    const char* title;
    const char* stay;
    const char* open;
    const char* before;  // first line: before + scheme + after
    const char* after;
  };
  Texts t{"Stay in Tarnwick?", "Stay", "Open link", "This ", ": link would open in another app:"};
  if (lang == "zh") {
    t = {"留在 Tarnwick 里?", "留下", "打开链接", "这个 ", ": 链接会交给其他应用打开:"};
  } else if (lang == "ja") {
    t = {"Tarnwick にとどまりますか?", "とどまる", "リンクを開く", "この ", ": リンクは別のアプリで開かれます:"};
  } else if (lang == "ko") {
    t = {"Tarnwick에 머무를까요?", "머무르기", "링크 열기", "이 ", ": 링크는 다른 앱에서 열립니다:"};
  }
  ConfirmDialog d;
  d.title = t.title;
  d.stay_label = t.stay;
  d.open_label = t.open;
  // For the scheme "foo" the English first line reads "This foo: link would open in another app:",
  // followed by an empty line and the full target.
  d.message = std::string(t.before) + std::string(scheme) + t.after + "\n\n" + std::string(target);
  return d;
}

nlohmann::ordered_json Outcome::to_json() const {
  nlohmann::ordered_json j;
  switch (kind) {
    case Kind::Opened:
      j["outcome"] = "opened";
      break;
    case Kind::Cancelled:
      j["outcome"] = "cancelled";
      break;
    case Kind::Refused:
      j["outcome"] = "refused";
      j["reason"] = reason;
      // Both branches are wrapped because the conditional operator needs a common type.
      j["scheme"] = scheme ? nlohmann::ordered_json(*scheme) : nlohmann::ordered_json(nullptr);
      break;
  }
  return j;
}

Result<Outcome> route(const Verdict& verdict, std::string_view lang, Effects& effects) {
  Outcome out;
  auto open = [&]() -> Result<Outcome> {
    // A failed opening is returned as an error, not as an outcome.
    if (Status st = effects.open(verdict.target); !st) return st.error();
    out.kind = Outcome::Kind::Opened;
    return out;
  };
  switch (verdict.kind) {
    case Verdict::Kind::OpenNow:
      return open();
    case Verdict::Kind::Confirm: {
      ConfirmDialog d = confirm_dialog(lang, verdict.scheme.value_or(""), verdict.target);
      std::optional<std::string> answer = effects.confirm(d);
      // Compared with the label of this very dialog, so the test holds in every language; an empty
      // answer counts as cancelled.
      if (answer && *answer == d.open_label) return open();
      out.kind = Outcome::Kind::Cancelled;
      return out;
    }
    case Verdict::Kind::Refuse:
      out.kind = Outcome::Kind::Refused;
      out.reason = verdict.reason;
      out.scheme = verdict.scheme;
      return out;
  }
  return out;
}

Result<Outcome> open_external(std::string_view url, std::string_view lang, Effects& effects) {
  // Computed outside the try block so that both handlers can name the target.
  const std::string target = normalize_target(url);
  try {
    return route(classify(url), lang, effects);
  } catch (const std::exception& e) {
    return CmdError("OPEN_FAILED").with("detail", e.what()).with("target", target);
  } catch (...) {
    return CmdError("OPEN_FAILED").with("detail", "the link could not be handled").with("target", target);
  }
}

Status ShellEffects::open(std::string_view target) {
  if (auto failure = opener_.open_uri(target)) {
    return CmdError("OPEN_FAILED").with("detail", *failure).with("target", target);
  }
  return ok_status();
}

std::optional<std::string> ShellEffects::confirm(const ConfirmDialog& dialog) {
  // Shared because a promise cannot be copied, while the callback holding a shared pointer can.
  // The callback may answer only once: a second `set_value` throws. If it is destroyed unanswered,
  // `get` below throws, which `open_external` turns into OPEN_FAILED.
  auto answered = std::make_shared<std::promise<bool>>();
  std::future<bool> chosen = answered->get_future();
  shell::MessageDialog m;
  m.title = dialog.title;
  m.message = dialog.message;
  m.warning = true;
  // Only the ok button consents; cancel, Escape and closing the window all answer "not ok".
  m.ok_label = dialog.open_label;
  m.cancel_label = dialog.stay_label;
  shell_.show_message_dialog(std::move(m), [answered](bool ok) { answered->set_value(ok); });
  // Turns the button back into its label, which is what `route` compares.
  return chosen.get() ? dialog.open_label : dialog.stay_label;
}

Status reveal_in_file_manager(std::string_view path, Opener& opener) {
  // `c_str` would end at the NUL, and a shorter, different path would be resolved.
  if (path.find('\0') != std::string_view::npos) return CmdError("INVALID_PATH").with("path", path);
  // With a null buffer `realpath` allocates the result, which has to be freed once it is copied.
  char* real = ::realpath(std::string(path).c_str(), nullptr);
  if (!real) return CmdError("REVEAL_FAILED").with("detail", OsError::last()).with("path", path);
  std::filesystem::path canonical(real);
  ::free(real);
  if (auto failure = opener.reveal(canonical)) {
    return CmdError("REVEAL_FAILED").with("detail", *failure).with("path", path);
  }
  return ok_status();
}

}  // namespace tarnwick::external_open
