#pragma once
// external_open: opens links in other applications, and reveals files in the file manager.
//
// Whether a link opens at once, opens after the user confirms, or is refused is a pure function of
// its text (`classify`). The dialog and the system opener sit behind `Effects`, so the routing
// (`route`) is tested without a desktop; `ShellEffects` is the implementation the application uses.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::shell {
class Shell;
}

namespace tarnwick::external_open {

// Confirmable targets may hold at most this many characters (Unicode scalar values).
inline constexpr std::size_t kConfirmLimit = 300;

// The text with every TAB, LF and CR removed, then trimmed of characters up to U+0020 at both ends.
std::string normalize_target(std::string_view text);
// The text before the first ":" when it is a valid scheme (an ASCII letter, then ASCII letters,
// digits, "+", "-", "."); letter case kept.
std::optional<std::string_view> scheme_of(std::string_view target);
bool is_invisible(char32_t c);

struct Verdict {
  enum class Kind { OpenNow, Confirm, Refuse };
  Kind kind = Kind::Refuse;
  std::string target;                 // the normalized target (OpenNow, Confirm)
  std::optional<std::string> scheme;  // lower case
  std::string reason;                 // Refuse: "scheme", "path", "malformed", "invisible", "tooLong"
};

Verdict classify(std::string_view text);

struct ConfirmDialog {
  std::string title;
  std::string message;
  std::string stay_label;
  std::string open_label;
};

// The texts in "zh", "ja" or "ko" when the code is exactly one of them, else in English.
ConfirmDialog confirm_dialog(std::string_view lang, std::string_view scheme, std::string_view target);

struct Outcome {
  enum class Kind { Opened, Refused, Cancelled };
  Kind kind = Kind::Cancelled;
  std::string reason;
  std::optional<std::string> scheme;
  // {"outcome": "opened"} | {"outcome": "refused", "reason", "scheme" (or null)} | {"outcome": "cancelled"}
  nlohmann::ordered_json to_json() const;
};

class Effects {
 public:
  virtual ~Effects() = default;
  // Opens the target in its default application, detached. OPEN_FAILED {target, detail}.
  virtual Status open(std::string_view target) = 0;
  // Shows the dialog and waits: the label of the button chosen, or nothing when it was closed.
  virtual std::optional<std::string> confirm(const ConfirmDialog& dialog) = 0;
};

// Only the exact open label consents; any other answer cancels and opens nothing.
Result<Outcome> route(const Verdict& verdict, std::string_view lang, Effects& effects);

// classify + route. Runs where it may block (a worker thread): a confirmation waits for the user.
// A failure of the work itself is OPEN_FAILED {target: the normalized target, detail}.
Result<Outcome> open_external(std::string_view url, std::string_view lang, Effects& effects);

// The system's opener: default applications and the file manager.
class Opener {
 public:
  virtual ~Opener() = default;
  // The failure's text, or nothing.
  virtual std::optional<std::string> open_uri(std::string_view uri) = 0;
  virtual std::optional<std::string> reveal(const std::filesystem::path& canonical_path) = 0;
};

// Effects of the application: the shell's message dialog and the system opener. `confirm` blocks the
// calling thread until the user answers, so it must not run on the main thread. The dialog's ok
// button is "Open link" and its cancel button "Stay": closing the dialog or pressing Escape stays.
class ShellEffects : public Effects {
 public:
  ShellEffects(shell::Shell& shell, Opener& opener) : shell_(shell), opener_(opener) {}
  Status open(std::string_view target) override;
  std::optional<std::string> confirm(const ConfirmDialog& dialog) override;

 private:
  shell::Shell& shell_;
  Opener& opener_;
};

// Shows the file or folder selected in the file manager. REVEAL_FAILED {path: as received, detail}
// when it does not resolve or the file manager refuses; INVALID_PATH for a path with a NUL byte.
Status reveal_in_file_manager(std::string_view path, Opener& opener);

}  // namespace tarnwick::external_open
